// The two kinds of failure the engine raises: a file-system error that names
// its path(s), and a refusal whose message is written for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace brenvo {

/// A failed system call on a path. what() reads
/// "[Errno 13] Permission denied: '/path'", with "'/a' -> '/b'" for two paths.
class SystemError : public std::exception {
 public:
  /// `description` defaults to the system's text for `error_number`;
  /// `operation` names the failed call ("rename", "open"), when known.
  SystemError(int error_number, std::string path, std::string path2 = {},
              std::string description = {}, std::string operation = {});

  int error_number() const { return error_number_; }
  const std::string& description() const { return description_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  const std::string& path2() const { return path2_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int error_number_;
  std::string description_;
  std::string path_;
  std::string path2_;
  std::string operation_;
  std::string what_;
};

/// A file that was no longer what the pass saw when an action came to it:
/// someone changed it meanwhile. Nothing was lost, and a later pass handles
/// the path as it is then. what() reads
/// "Changed while syncing, will retry: '/path'".
class FileChanged : public std::exception {
 public:
  static constexpr char kDescription[] = "Changed while syncing, will retry";

  explicit FileChanged(std::string path);
  const std::string& path() const { return path_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string path_;
  std::string what_;
};

/// The engine declined to do its work; the message is shown to the user as is.
class SyncRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Whether `error` is one with which a network drive tells that the server
/// or the network faltered (EIO, ETIMEDOUT, ENOTCONN): it says nothing about
/// the file, and may last for one request or for all of them.
bool drive_trouble(int error);

/// What drive trouble `error` means, in a user's words, lower case: "the
/// server didn't answer in time"; empty for any other error.
std::string trouble_words(int error);

/// The words for a failed path's line: the system's description, or for
/// drive trouble what it means ("The server didn't answer in time").
std::string plain_description(const SystemError& error);

/// Throws SystemError for the current errno and `path`.
[[noreturn]] void throw_errno(const std::string& path, const std::string& path2 = {});
/// The same, naming the call that failed.
[[noreturn]] void throw_failed(const char* operation, const std::string& path,
                               const std::string& path2 = {});

}  // namespace brenvo
