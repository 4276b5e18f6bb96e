// Tour scenario of the ONC RPC services: the port mapper, the square server
// with power-client, the ArithPlan server with arithplan-client, and the
// TriCalc server taking the shared program number over from ArithPlan before
// the calculator console uses it.
#include <functional>
#include <string>

#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "stage/portmapper.hpp"
#include "tour/tour.hpp"

namespace {

// Run `wait` without showing the rpcinfo calls it makes while polling.
bool quietly(tour::Tour& t, const std::function<bool()>& wait) {
    // The callback belongs to the scene, not to one process, so while it is cleared no line of the
    // scene is shown, whichever process prints it. It has to be back in place before this returns,
    // or the panes that follow would stay silent.
    auto shown = t.scene.on_line;
    t.scene.on_line = nullptr;
    bool ok = wait();
    t.scene.on_line = shown;
    return ok;
}

// Show the port mapper's table, as a person would ask for it.
void show_table(tour::Tour& t) {
    // Called outside quietly, so the table does reach the viewer. Waiting for the exit means the
    // whole table is out before the next step speaks.
    auto& rpcinfo = t.scene.start("/usr/sbin/rpcinfo", {"-p"});
    t.check(stage::exited_with(rpcinfo.wait_exit(), 0), "rpcinfo -p answers");
}

// The order of the steps matters: the port mapper must answer before a server can register, a
// server must be registered before its client looks it up, and ArithPlanServer must hold MATHPROG
// before TriCalcServer can take it over. The server references are kept to the end, where all
// three are checked once more.
void run(tour::Tour& t) {
    t.say(
        "rpcbind, the port mapper, starts: servers register their ports with it, and "
        "clients ask it where a program listens");
    t.check(quietly(t, [&] { return portmapper::start(t.scene); }), "rpcbind answers");

    t.say(
        "PowerServer registers SQUARE_PROG (824377344) on UDP and TCP; power-client asks "
        "for squares over UDP");
    auto& power = t.scene.start("PowerServer");
    // A started process is not yet a registered one. A client run before this wait succeeds could
    // be told by the port mapper that the program is not registered.
    t.check(
        quietly(t, [&] { return portmapper::wait_registered(t.scene, SQUARE_PROG, SQUARE_VERS); }),
        "PowerServer is registered on udp and tcp");
    auto& twelve = t.scene.start("power-client", {"localhost", "12"});
    t.expect(twelve, "12 squared is 144\n");
    t.check(stage::exited_with(twelve.wait_exit(), 0), "power-client ends with status 0");
    // -46340 lies at the edge of what a 4-byte reply can carry: its square, 2147395600, is still
    // below 2^31, while 46341 squared is 2147488281 and would be cut.
    auto& negative = t.scene.start("power-client", {"localhost", "-46340"});
    t.expect(negative, "-46340 squared is 2147395600\n");
    t.check(stage::exited_with(negative.wait_exit(), 0), "power-client ends with status 0");

    t.say(
        "ArithPlanServer registers MATHPROG (554766609); arithplan-client sends it a "
        "plan over TCP: multiply 1 to 10, and see every running result");
    auto& arithplan = t.scene.start("ArithPlanServer");
    t.check(quietly(t, [&] { return portmapper::wait_registered(t.scene, MATHPROG, INITIAL); }),
            "ArithPlanServer is registered on udp and tcp");
    auto& plan = t.scene.start("arithplan-client", {"localhost"});
    // 10! is 3628800, which fits an int, so no step wraps and both counters stay 0.
    t.expect(plan, "Result: 3628800 (steps without a result: 0, steps that wrapped: 0)\n");
    t.check(stage::exited_with(plan.wait_exit(), 0), "arithplan-client ends with status 0");
    t.say("rpcinfo -p: the port mapper's table, with both servers on UDP and TCP");
    show_table(t);

    t.say(
        "TriCalcServer uses the same program number: starting, it removes ArithPlanServer's "
        "entries and puts its own in their place (new ports), while ArithPlanServer runs on");
    // These must be read before TriCalcServer starts, because its start replaces the entries they
    // come from. Both stay 0 if the table cannot be read.
    unsigned udp = 0, tcp = 0;
    quietly(t, [&] {
        auto before = portmapper::table(t.scene);
        udp = before ? portmapper::port_of(*before, MATHPROG, INITIAL, "udp") : 0;
        tcp = before ? portmapper::port_of(*before, MATHPROG, INITIAL, "tcp") : 0;
        return before.has_value();
    });
    auto& tricalc = t.scene.start("TriCalcServer");
    // MATHPROG, INITIAL was listed before TriCalcServer started, so finding the pair alone would
    // prove nothing. The old ports are passed along to tell the new entries from
    // ArithPlanServer's.
    t.check(quietly(t,
                    [&] {
                        return portmapper::wait_registered(t.scene, MATHPROG, INITIAL, {udp, tcp});
                    }),
            "TriCalcServer holds the registration");
    t.say("rpcinfo -p: MATHPROG now points at TriCalcServer's ports");
    show_table(t);

    t.say(
        "TriCalcConsole asks the port mapper for MATHPROG and reaches TriCalcServer; "
        "the prompt has no line end, so the answer follows it: we type 3 4 1 (3 + 4)");
    auto& console = t.scene.start("TriCalcConsole", {"localhost"});
    // The prompt is awaited before anything is typed, so the shown dialogue keeps its natural
    // order.
    t.expect(console, "Enter two operans and one operator");
    console.write("3 4 1\n");
    t.expect(console, "Result is: 7\n");
    t.check(stage::exited_with(console.wait_exit(), 0), "TriCalcConsole ends with status 0");

    t.say(
        "arithplan-client now reaches TriCalcServer too: it reads the first 12 bytes of the "
        "plan as an Operation and answers one integer, which is no ArithPlan record");
    // The plan starts with operator 3, count 10 and first value 1, which read as an Operation
    // means 3 + 10 with operator code 1. The answer is a single 4-byte integer where the client
    // needs a 100-byte record, so the call itself succeeds on the server and fails in the client's
    // decoding.
    auto& lost = t.scene.start("arithplan-client", {"localhost"});
    t.expect_err(lost, "call failed: RPC: Can't decode result");
    t.check(stage::exited_with(lost.wait_exit(), 1), "arithplan-client ends with status 1");

    // Checked last so that it covers every step above. ArithPlanServer counts too: it lost only
    // its entries in the table, not its process.
    t.check(power.running() && arithplan.running() && tricalc.running(),
            "the three servers are still serving");
}

}  // namespace

// run has internal linkage and is reached only through the pointer stored here. Two panes wait for
// 0x21111111, which is MATHPROG, so each condition also names its server: the number alone is
// already listed once ArithPlanServer is up.
static tour::Register rpc{{
    .name = "rpc",
    .order = 10,
    .summary = "ONC RPC: three servers behind the port mapper, their clients, and a takeover",
    .network = true,
    // The port mapper and the servers print nothing once up: each next pane
    // waits until the port mapper answers, or lists the server's program.
    .panes = {{"rpcbind (port mapper)", "rpcbind -w -f", "", "mapper_up"},
              {"PowerServer", "PowerServer", "", "registered 0x31230000 PowerServer"},
              {"power-client", "power-client localhost 12", "squared is"},
              {"ArithPlanServer", "ArithPlanServer", "", "registered 0x21111111 ArithPlanServer"},
              {"arithplan-client", "arithplan-client localhost", "Result:"},
              {"TriCalcServer (takes MATHPROG over)", "TriCalcServer", "",
               "registered 0x21111111 TriCalcServer"},
              {"rpcinfo (who is registered)", "rpcinfo -p", "portmapper"},
              {"TriCalcConsole (type: 3 4 1)", "TriCalcConsole localhost",
               "Enter two operans and one operator"}},
    .hint = "rpcinfo -p; power-client localhost 7; TriCalcConsole localhost   # type: 3 4 1",
    .run = run,
}};
