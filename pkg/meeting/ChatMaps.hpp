#pragma once
#include <vector>

#include "pkg/meeting/Types.hpp"

namespace meeting {

// Files chats in order, oldest first (a full list lets its oldest go): a public one into
// `publicList` under its ID, a private one under its author and its recipient in `privateLists`
// (inner maps made on demand). The caller provides the locking.
void AddChatToMaps(ChatMap& publicList, PrivateChatMap& privateLists,
                   const std::vector<ChatPtr>& chats);

}  // namespace meeting
