#include "Hook/ReplyDeadline.h"

namespace tervix::ReplyDeadline {

ObserveClient bound(const ObserveClient& client) {
    return client.withDeadline(client.started() + kBudget);
}

}  // namespace tervix::ReplyDeadline
