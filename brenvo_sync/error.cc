/*
 * Builds the engine's exceptions and the words shown for them. The throw helpers turn the current
 * errno into a SystemError, whose message is put together at construction, so that what() only
 * hands out a stored string. For drive trouble, plain_description puts the phrase from
 * trouble_words in place of the system's text.
 */
#include "brenvo_sync/error.h"

#include <cerrno>
#include <cstring>

namespace brenvo {

SystemError::SystemError(int error_number, std::string path, std::string path2,
                         std::string description, std::string operation)
    : error_number_(error_number),
      description_(description.empty() ? std::strerror(error_number) : std::move(description)),
      path_(std::move(path)),
      path2_(std::move(path2)),
      operation_(std::move(operation)) {
  what_ = "[Errno " + std::to_string(error_number_) + "] " + description_ + ": '" + path_ + "'";
  if (!path2_.empty()) what_ += " -> '" + path2_ + "'";
}

// Reads errno itself, so nothing that may change it can come between the failed call and this one.
void throw_errno(const std::string& path, const std::string& path2) {
  throw SystemError(errno, path, path2);
}

void throw_failed(const char* operation, const std::string& path, const std::string& path2) {
  throw SystemError(errno, path, path2, {}, operation);
}

bool drive_trouble(int error) { return error == EIO || error == ETIMEDOUT || error == ENOTCONN; }

std::string trouble_words(int error) {
  switch (error) {
    case EIO:
      return "input/output error";
    case ETIMEDOUT:
      return "the server didn't answer in time";
    case ENOTCONN:
      return "the connection to the server was lost";
    default:
      return {};
  }
}

std::string plain_description(const SystemError& error) {
  // A description of the engine's own is plain already.
  std::string words = trouble_words(error.error_number());
  // A description that differs from the system's text was given by the thrower and is kept, even
  // for drive trouble.
  if (words.empty() || error.description() != std::strerror(error.error_number()))
    return error.description();
  words[0] = static_cast<char>(words[0] - 'a' + 'A');
  return words;
}

// The message reads path_, which is declared before what_ and so set first; the parameter has been
// moved from by then.
FileChanged::FileChanged(std::string path)
    : path_(std::move(path)), what_(std::string(kDescription) + ": '" + path_ + "'") {}

}  // namespace brenvo
