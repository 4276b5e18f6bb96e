// What the chat tests share: the scene's chat queue and seat table, and
// records passed through them with deadlines, so a faulty program fails a
// test instead of hanging it.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.hpp"
#include "testkit/gtest.hpp"

namespace chat_test {

using namespace stage;

inline key_t chat_key(const Scene& scene) {
    return ftok(scene.dir().c_str(), chat_project_id);
}

// The chat queue of the scene, made if missing.
inline int chat_queue(const Scene& scene) {
    return msgget(chat_key(scene), IPC_CREAT | 0600);
}

// Put a message of `type` with exactly these payload bytes.
inline bool put_message(int msqid, long type, const std::string& payload) {
    std::vector<char> buf(sizeof(long) + payload.size());
    std::memcpy(buf.data(), &type, sizeof type);
    std::memcpy(buf.data() + sizeof type, payload.data(), payload.size());
    return msgsnd(msqid, buf.data(), payload.size(), IPC_NOWAIT) == 0;
}

// Take the oldest message of `type` (payload of at most `max_size` bytes),
// waiting for it until the deadline while the scene's output is read.
inline std::optional<std::string> take_message(Scene& scene, int msqid, long type, size_t max_size,
                                               Duration timeout = default_timeout) {
    std::vector<char> buf(sizeof(long) + max_size);
    ssize_t n = -1;
    bool got = scene.until(
        [&] {
            n = msgrcv(msqid, buf.data(), max_size, type, IPC_NOWAIT);
            return n >= 0;
        },
        timeout);
    if (!got) return std::nullopt;
    return std::string(buf.data() + sizeof(long), static_cast<size_t>(n));
}

// How many messages wait in the queue.
inline long queued(int msqid) {
    msqid_ds ds{};
    return msgctl(msqid, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.msg_qnum) : -1;
}

// A relay message's payload: sender, then the text padded to 100 bytes.
inline std::string relay_payload(int32_t sender, const std::string& text) {
    std::string bytes(reinterpret_cast<const char*>(&sender), sizeof sender);
    bytes += text;
    bytes.resize(relay_payload_size, '\0');
    return bytes;
}

// The text of a payload up to its first NUL.
inline std::string text_of(const std::string& bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

}  // namespace chat_test
