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

void throw_errno(const std::string& path, const std::string& path2) {
  throw SystemError(errno, path, path2);
}

void throw_failed(const char* operation, const std::string& path, const std::string& path2) {
  throw SystemError(errno, path, path2, {}, operation);
}

FileChanged::FileChanged(std::string path)
    : path_(std::move(path)), what_(std::string(kDescription) + ": '" + path_ + "'") {}

}  // namespace brenvo
