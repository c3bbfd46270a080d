/*
 * Maps channel names to their subscribed clients and hands published events to them. Channels are
 * spread over shards by hash, each shard with its own reader-writer lock: adding and removing take
 * it exclusively, while counting and fan-out share it. A broadcast builds one PreparedReply and
 * passes the same object to every client in the list. The results of adding and removing mark a
 * channel's first and last subscriber, decided under the same lock as the change.
 */
#include "lib/realtime/Hub.hpp"

#include <mutex>

#include "lib/realtime/Client.hpp"
#include "lib/realtime/ClientInfoRecord.hpp"
#include "lib/realtime/PreparedReply.hpp"

namespace realtime {

Hub::Shard& Hub::shardFor(std::string_view channel) const {
    return shards_[std::hash<std::string_view>{}(channel) % kShards];
}

bool Hub::AddSubscriber(std::string_view channel, const std::shared_ptr<Client>& client) {
    auto& shard = shardFor(channel);
    std::unique_lock lock(shard.mutex);
    auto it = shard.channels.find(channel);
    const bool first = it == shard.channels.end();
    if (first) it = shard.channels.emplace(std::string(channel), Subscribers{}).first;
    auto& subscribers = it->second;
    // The list size is read before the push, so it is the new entry's position. A client already
    // in the index makes emplace fail and is not listed twice.
    if (subscribers.index.emplace(client.get(), subscribers.list.size()).second)
        subscribers.list.push_back(client);
    return first;
}

bool Hub::RemoveSubscriber(std::string_view channel, const Client* client) {
    auto& shard = shardFor(channel);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.channels.find(channel);
    if (it == shard.channels.end()) return false;
    auto& subscribers = it->second;
    const auto found = subscribers.index.find(client);
    if (found == subscribers.index.end()) return false;
    // Copied out first, because the erase below invalidates the iterator.
    const size_t position = found->second;
    subscribers.index.erase(found);
    // With the list [A, B, C], removing A leaves [C, B] and sets the index of C to 0. An entry
    // that is already last skips this step; otherwise the index assignment would insert the erased
    // client again.
    if (position + 1 != subscribers.list.size()) {
        subscribers.list[position] = std::move(subscribers.list.back());
        subscribers.index[subscribers.list[position].get()] = position;
    }
    subscribers.list.pop_back();
    if (!subscribers.list.empty()) return false;
    // Erasing the empty channel lets the next AddSubscriber report a first subscriber again and
    // keeps it out of NumChannels.
    shard.channels.erase(it);
    return true;
}

size_t Hub::NumSubscribers(std::string_view channel) const {
    auto& shard = shardFor(channel);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.channels.find(channel);
    return it == shard.channels.end() ? 0 : it->second.list.size();
}

size_t Hub::NumChannels() const {
    size_t count = 0;
    // Shards are locked one after another, so under concurrent changes the total may mix different
    // moments.
    for (const auto& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        count += shard.channels.size();
    }
    return count;
}

void Hub::BroadcastPublication(std::string_view channel, const PublicationPtr& publication) {
    auto& shard = shardFor(channel);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.channels.find(channel);
    if (it == shard.channels.end()) return;

    protocol::Reply reply;
    auto* push = reply.mutable_push();
    push->set_channel(std::string(channel));
    auto* pub = push->mutable_pub();
    pub->set_data(publication->data);
    pub->set_offset(publication->offset);
    if (publication->info) FillClientInfo(*pub->mutable_info(), *publication->info);
    for (const auto& [k, v] : publication->tags) (*pub->mutable_tags())[k] = v;
    PreparedReply prepared(std::move(reply));
    // 100 subscribers are still served directly; 101 are gathered.
    const bool gathered = it->second.list.size() > kDirectFanOut;
    for (const auto& client : it->second.list)
        client->DeliverPublication(channel, prepared, publication->offset, gathered);
}

void Hub::broadcastJoinLeave(std::string_view channel, const ClientInfo& info, bool join) {
    auto& shard = shardFor(channel);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.channels.find(channel);
    if (it == shard.channels.end()) return;

    protocol::Reply reply;
    auto* push = reply.mutable_push();
    push->set_channel(std::string(channel));
    FillClientInfo(
        join ? *push->mutable_join()->mutable_info() : *push->mutable_leave()->mutable_info(),
        info);
    PreparedReply prepared(std::move(reply));
    const bool gathered = it->second.list.size() > kDirectFanOut;
    for (const auto& client : it->second.list)
        client->DeliverJoinLeave(channel, prepared, gathered);
}

void Hub::BroadcastJoin(std::string_view channel, const ClientInfo& info) {
    broadcastJoinLeave(channel, info, true);
}
void Hub::BroadcastLeave(std::string_view channel, const ClientInfo& info) {
    broadcastJoinLeave(channel, info, false);
}

}  // namespace realtime
