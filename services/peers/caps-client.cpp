// caps-client: a client of CapsFilter behind the super-server.
//
// Connects to 127.0.0.1:PORT, where superserver starts a CapsFilter for the
// connection, and sends each text (the arguments after PORT, or else each
// line typed on standard input) as 56-byte records: a 4-byte prefix holding
// the record's number, then the text, cut into pieces of 52 bytes where it is
// longer. It prints every converted record that comes back and finishes by
// sending a record with the text "bye" (also when "bye" is typed), after
// which the filter ends and closes the connection.
//
//   caps-client PORT [TEXT...]
//
// Exits 0 once the filter has ended, 1 when the server cannot be reached or
// answers out of turn.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fail.hpp"
#include "lib/number.hpp"
#include "lib/terminal.hpp"
#include "services/caps_filter.hpp"

static constexpr int patience_ms = 10 * 1000;  // for each answer

static int sock = -1;
static uint32_t number = 0;  // of the last record sent

static void give_up(const char* why) {
    fprintf(stderr, "caps-client: %s\n", why);
    exit(1);
}

static bool wait_readable() {
    pollfd p{sock, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, patience_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// A record holding a text of at most filter_text_size bytes, zero-filled
// behind it.
static filter_record record_of(const std::string& text) {
    filter_record rec{};
    std::memcpy(rec.text, text.data(), text.size());
    return rec;
}

static void send_record(filter_record rec) {
    ++number;
    std::memcpy(rec.prefix, &number, sizeof rec.prefix);  // host byte order
    // One write per record, as the filter's partners promise.
    if (send(sock, &rec, sizeof rec, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rec))
        fail("send", 1);
}

// Takes exactly one record back, or ends the program saying why.
static filter_record receive_record() {
    filter_record rec{};
    auto* bytes = reinterpret_cast<char*>(&rec);
    size_t have = 0;
    while (have < sizeof rec) {
        if (!wait_readable()) give_up("no answer from the filter");
        ssize_t n = recv(sock, bytes + have, sizeof rec - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("recv", 1);
        if (n == 0) give_up("the filter closed the connection");
        have += static_cast<size_t>(n);
    }
    return rec;
}

// Sends a text as records and prints each answer; false once "bye" was met.
static bool convert(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += filter_text_size) {
        filter_record rec = record_of(text.substr(at, filter_text_size));
        // A piece the filter would take for "bye" ends the session here.
        if (is_bye(rec)) return false;
        send_record(rec);
        filter_record back = receive_record();
        uint32_t prefix;
        std::memcpy(&prefix, back.prefix, sizeof prefix);
        if (prefix != number) give_up("an answer came back with another record's prefix");
        char shown[terminal_text_size(filter_text_size)];
        terminal_text(back.text, strnlen(back.text, filter_text_size), shown, sizeof shown);
        printf("%u: %s\n", static_cast<unsigned>(prefix), shown);
    }
    return true;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long port = 0;
    if (argc < 2 || !whole_number(argv[1], 1, 65535, &port)) {
        fprintf(stderr, "usage: caps-client PORT [TEXT...]\n");
        return 2;
    }

    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket", 1);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) fail("connect", 1);
    printf("Connected to 127.0.0.1:%ld\n", port);

    bool going = true;
    for (int i = 2; going && i < argc; ++i) going = convert(argv[i]);
    if (argc == 2) {
        // Typed lines, without their line ends; empty lines send nothing.
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while (going && (n = getline(&line, &cap, stdin)) >= 0) {
            if (n > 0 && line[n - 1] == '\n') --n;
            going = convert(std::string(line, static_cast<size_t>(n)));
        }
        free(line);
    }

    send_record(record_of("bye"));
    puts("Sent bye");
    // Nothing comes back for "bye": the filter ends and the connection closes.
    char extra;
    if (!wait_readable()) give_up("the filter did not end after bye");
    ssize_t n = recv(sock, &extra, 1, 0);
    if (n != 0) give_up("the filter answered bye");
    puts("The filter has ended");
    close(sock);
    return 0;
}
