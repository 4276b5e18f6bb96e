// TriCalc calls per second over UDP through operate_1, against calls of the
// null procedure through the same client handle: the null call is the RPC
// floor (a request and a reply with nothing to encode, decode or compute),
// so the ratio is what the TriCalc codec, dispatcher and routine cost.
//
// rpcbind and TriCalcServer run in private namespaces of the driver's own;
// the driver's scene stops them when it ends. The caller (this thread) and
// the server share one CPU (see bench::placement): a call is the work of
// the two, handed from one to the other.
#include <string>

#include "bench/bench.hpp"
#include "rpc/tricalc/tricalc.hpp"
#include "stage/portmapper.hpp"

using namespace bench;

static const struct timeval timeout = {25, 0};

// xdr_void takes no arguments at all; through void (*)() the compiler lets
// it pass for an encoder, as the servers' dispatchers do.
static const xdrproc_t nothing =
    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));

int main(int argc, char** argv) {
    int count = argc > 1 ? std::stoi(argv[1]) : 10000;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    isolate_or_die();
    place(0, 0);

    if (!portmapper::start(scene())) die("rpcbind does not answer");
    place(start({bin("TriCalcServer")}).pid(), 1);
    if (!portmapper::wait_registered(scene(), MATHPROG, INITIAL))
        die("TriCalcServer did not register");

    CLIENT* clnt = clnt_create("127.0.0.1", MATHPROG, INITIAL, "udp");
    if (clnt == nullptr) die(clnt_spcreateerror("clnt_create"));

    // Seconds for `count` calls of each kind.
    auto operate = [&] {
        Operation op{3, 4, 1};
        double start = now();
        for (int i = 0; i < count; ++i) {
            int* result = operate_1(&op, clnt);
            if (result == nullptr || *result != 7) die("operate_1 failed");
        }
        return now() - start;
    };
    auto null_call = [&] {
        double start = now();
        for (int i = 0; i < count; ++i) {
            if (clnt_call(clnt, NULLPROC, nothing, nullptr, nothing, nullptr, timeout) !=
                RPC_SUCCESS)
                die("null call failed");
        }
        return now() - start;
    };
    // Each round, the two three times each, taking turns; the best of each.
    Pair p = beside(rounds, 1, 3,
                    [&](size_t side) { return Figures{side == 0 ? operate() : null_call()}; })[0];
    clnt_destroy(clnt);
    auto rate = [&](const std::vector<double>& seconds) {
        return fmt(count / median(seconds), "calls/s", 0);
    };

    Ratio ratio = speed_ratio({p.ours[0], p.ref[0]}, Figure::time);
    print({"TriCalc calls over UDP (operate_1; wall clock, caller and server " + placement_said() +
               ", best of three per round, taking turns)",
           rate(p.ours[0]), rate(p.ref[0]) + " (null procedure, same handle)", ratio, ">= 0.9x",
           ratio.median >= 0.9});
}
