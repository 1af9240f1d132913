// Notices through the user notification centre of macOS.
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <map>
#include <utility>
#include <string>

#include "brenvo_app/notices.h"

namespace {

/// What each notice shown does when clicked, by its identifier. The main
/// thread alone touches it: the centre's answers are sent there.
std::map<std::string, std::function<void()>>& clicks() {
  static auto* map = new std::map<std::string, std::function<void()>>;
  return *map;
}

}  // namespace

@interface BrenvoNoticeDelegate : NSObject <UNUserNotificationCenterDelegate>
@end

@implementation BrenvoNoticeDelegate
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  std::string identifier = response.notification.request.identifier.UTF8String;
  dispatch_async(dispatch_get_main_queue(), ^{
    auto click = clicks().find(identifier);
    if (click != clicks().end()) click->second();
  });
  completionHandler();
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  // Shown while BrenvoDrive is the active application too.
  completionHandler(UNNotificationPresentationOptionBanner);
}
@end

namespace brenvo {
namespace {

class CentreNotices : public NoticeSink {
 public:
  CentreNotices() {
    // The centre serves an application bundle only; a bare executable gets nothing.
    if (NSBundle.mainBundle.bundleIdentifier == nil) return;
    centre_ = UNUserNotificationCenter.currentNotificationCenter;
    delegate_ = [[BrenvoNoticeDelegate alloc] init];
    centre_.delegate = delegate_;
    [centre_ requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                           completionHandler:^(BOOL, NSError*){
                           }];
  }

  void show(const Notice& notice, std::function<void()> clicked) override {
    if (centre_ == nil) return;
    auto [summary, body] = notice_text(notice);
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = [NSString stringWithUTF8String:summary.c_str()];
    content.body = [NSString stringWithUTF8String:body.c_str()];
    NSString* identifier = NSUUID.UUID.UUIDString;
    if (clicked) clicks()[identifier.UTF8String] = std::move(clicked);
    shown_.emplace(notice.kind, identifier.UTF8String);
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:identifier
                                                                          content:content
                                                                          trigger:nil];
    // Refused (the user said no) or failed: the notice is simply not shown.
    [centre_ addNotificationRequest:request withCompletionHandler:nil];
  }

  void withdraw(NoticeKind kind) override {
    if (centre_ == nil) return;
    NSMutableArray<NSString*>* identifiers = [NSMutableArray array];
    auto [first, last] = shown_.equal_range(kind);
    for (auto it = first; it != last; ++it) {
      [identifiers addObject:[NSString stringWithUTF8String:it->second.c_str()]];
      clicks().erase(it->second);
    }
    shown_.erase(first, last);
    [centre_ removePendingNotificationRequestsWithIdentifiers:identifiers];
    [centre_ removeDeliveredNotificationsWithIdentifiers:identifiers];
  }

 private:
  UNUserNotificationCenter* centre_ = nil;
  BrenvoNoticeDelegate* delegate_ = nil;
  /// The identifier of each notice shown, by its kind.
  std::multimap<NoticeKind, std::string> shown_;
};

}  // namespace

std::unique_ptr<NoticeSink> desktop_notices() { return std::make_unique<CentreNotices>(); }

}  // namespace brenvo
