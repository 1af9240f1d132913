// The login item of macOS 13 and later, through the Service Management framework.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "brenvo_app/login_item.h"

namespace brenvo {

LoginItem::LoginItem(std::string autostart_dir) : dir_(std::move(autostart_dir)) {}

bool LoginItem::available() const {
  if (@available(macOS 13.0, *)) return NSBundle.mainBundle.bundleIdentifier != nil;
  return false;
}

bool LoginItem::enabled() const {
  if (@available(macOS 13.0, *))
    return SMAppService.mainAppService.status == SMAppServiceStatusEnabled;
  return false;
}

void LoginItem::set(bool enabled) {
  if (@available(macOS 13.0, *)) {
    NSError* error = nil;
    BOOL done = enabled ? [SMAppService.mainAppService registerAndReturnError:&error]
                        : [SMAppService.mainAppService unregisterAndReturnError:&error];
    if (!done)
      throw std::runtime_error(error != nil ? error.localizedDescription.UTF8String
                                            : "the login item could not be changed");
    return;
  }
  throw std::runtime_error("opening at login needs macOS 13 or later");
}

}  // namespace brenvo
