// Calls made by the test itself, independent of our stubs and codecs: the
// arguments and the result are plain lists of XDR integers, so a test can
// send a server any shape of argument.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <vector>

namespace rpccall {

struct Words {
    std::vector<int> words;
};

inline bool_t xdr_words(XDR* xdrs, Words* w) {
    for (int& word : w->words)
        if (!xdr_int(xdrs, &word)) return FALSE;
    return TRUE;
}

struct Outcome {
    clnt_stat status;
    std::vector<int> result;
};

// One call of `procedure` of program, version 1, on 127.0.0.1 over netid
// ("udp" or "tcp"), found through the port mapper; `result_words` integers
// are expected back within `seconds`.
inline Outcome call(unsigned long program, const char* netid, unsigned long procedure,
                    std::vector<int> args, size_t result_words, long seconds = 10) {
    CLIENT* clnt = clnt_create("127.0.0.1", program, 1, netid);
    if (clnt == nullptr) return {rpc_createerr.cf_stat, {}};
    Words in{std::move(args)};
    Words out{std::vector<int>(result_words, 0)};
    timeval timeout{seconds, 0};
    clnt_stat status = clnt_call(
        clnt, procedure, reinterpret_cast<xdrproc_t>(xdr_words), reinterpret_cast<caddr_t>(&in),
        reinterpret_cast<xdrproc_t>(xdr_words), reinterpret_cast<caddr_t>(&out), timeout);
    clnt_destroy(clnt);
    return {status, out.words};
}

}  // namespace rpccall
