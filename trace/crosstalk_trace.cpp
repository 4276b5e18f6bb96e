// crosstalk-trace: every scenario of the tour run under strace and drawn as
// a sequence diagram.
//
//   crosstalk-trace run  --tour TOUR --out DIR [--jobs N] [NAME...]
//       play the named scenarios (all when none are named), several at once,
//       each under strace inside its own namespaces; for each writes
//       DIR/NAME.strace (the trace), NAME.txt (the transcript), NAME.events
//       (one event a line), NAME.mmd (the diagram) and NAME.status
//   crosstalk-trace html --tour TOUR --out DIR
//       DIR/index.html: every traced scenario's summary, transcript and
//       diagram, drawn in the browser by DIR/mermaid.min.js
//   crosstalk-trace readme --tour TOUR --out DIR --source SRC
//       put each traced scenario's diagram into its folder's README.md,
//       between the markers <!-- trace NAME --> and <!-- end trace NAME -->
//       (added at the end of the README the first time)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trace/diagram.hpp"
#include "trace/strace.hpp"

namespace {

struct Options {
    std::string tour, out, source;
    int jobs = 0;
    std::vector<std::string> names;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: crosstalk-trace run --tour TOUR --out DIR [--jobs N] [NAME...]\n"
                 "       crosstalk-trace html --tour TOUR --out DIR\n"
                 "       crosstalk-trace readme --tour TOUR --out DIR --source SRC\n");
    std::exit(2);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool spill(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// What a command prints on its standard output.
std::string capture(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return text;
}

struct Scenario {
    std::string name, summary, folder;
};

std::vector<Scenario> scenarios(const std::string& tour) {
    std::vector<Scenario> all;
    std::istringstream list(capture({tour, "--list"}));
    std::string line;
    while (std::getline(list, line)) {
        std::string name = line.substr(0, line.find(' '));
        if (name.empty()) continue;
        Scenario s{name, "", ""};
        std::istringstream describe(capture({tour, "--describe", name}));
        std::string d;
        while (std::getline(describe, d)) {
            size_t tab = d.find('\t');
            if (tab == std::string::npos) continue;
            if (d.compare(0, tab, "summary") == 0) s.summary = d.substr(tab + 1);
            if (d.compare(0, tab, "folder") == 0) s.folder = d.substr(tab + 1);
        }
        all.push_back(s);
    }
    return all;
}

// The trace of one scenario into its events and diagram.
int convert(const std::string& out, const std::string& name) {
    std::ifstream in(out + "/" + name + ".strace");
    trace::Parser parser;
    std::string line;
    while (std::getline(in, line)) parser.line(line);
    auto events = parser.finish();
    std::ostringstream list;
    double t0 = events.empty() ? 0 : events.front().time;
    for (const auto& e : events) {
        char when[32];
        std::snprintf(when, sizeof when, "%9.6f ", e.time - t0);
        list << when << trace::describe(e) << "\n";
    }
    spill(out + "/" + name + ".events", list.str());
    std::string text = trace::mermaid(trace::build_diagram(events));
    spill(out + "/" + name + ".mmd", text);
    return trace::arrow_count(text);
}

int run(const Options& o) {
    std::vector<std::string> names = o.names;
    if (names.empty())
        for (auto& s : scenarios(o.tour)) names.push_back(s.name);
    if (names.empty()) {
        std::fprintf(stderr, "crosstalk-trace: no scenarios (is %s built?)\n", o.tour.c_str());
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    struct Running {
        std::string name;
        Clock::time_point begin;
    };
    std::map<pid_t, Running> running;
    size_t next = 0;
    int failed = 0;
    int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    auto begin_all = Clock::now();
    while (next < names.size() || !running.empty()) {
        while (next < names.size() && static_cast<int>(running.size()) < jobs) {
            const std::string& name = names[next++];
            std::vector<std::string> argv{o.tour, "--wrap", name, "--", "strace"};
            for (auto& opt : trace::strace_options()) argv.push_back(opt);
            argv.insert(argv.end(), {"-o", o.out + "/" + name + ".strace"});
            std::string transcript = o.out + "/" + name + ".txt";
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("crosstalk-trace: fork");
                return 1;
            }
            if (pid == 0) {
                FILE* f = std::freopen(transcript.c_str(), "w", stdout);
                if (f == nullptr) _exit(127);
                dup2(1, 2);
                std::vector<char*> args;
                for (auto& a : argv) args.push_back(a.data());
                args.push_back(nullptr);
                execv(args[0], args.data());
                _exit(127);
            }
            running[pid] = {name, Clock::now()};
        }
        int status = 0;
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0) break;
        auto it = running.find(done);
        if (it == running.end()) continue;
        double seconds = std::chrono::duration<double>(Clock::now() - it->second.begin).count();
        bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::string name = it->second.name;
        running.erase(it);
        int arrows = convert(o.out, name);
        char status_line[128];
        std::snprintf(status_line, sizeof status_line, "%s %.1f\n", passed ? "PASS" : "FAIL",
                      seconds);
        spill(o.out + "/" + name + ".status", status_line);
        std::printf("%-22s %-5s %6.1f s %5d arrows  %s/%s.mmd\n", name.c_str(),
                    passed ? "PASS" : "FAIL", seconds, arrows, o.out.c_str(), name.c_str());
        failed += !passed;
    }
    std::printf("%zu scenarios traced in %.1f s: %zu passed, %d failed\n", names.size(),
                std::chrono::duration<double>(Clock::now() - begin_all).count(),
                names.size() - failed, failed);
    return failed ? 1 : 0;
}

std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

const char* legend = R"(<ul class="legend">
<li>One lifeline per process, named by its program (numbered in the order they started
when a program runs more than once). <b>tour</b> stands for the person at the terminals: it
starts the programs, types into their standard input and sends the signals a person would.</li>
<li><b>queue</b>, <b>semaphores</b> and <b>segment</b> lifelines are System V objects, named by
the project id of their <code>ftok(".", id)</code> key. A FIFO gets a lifeline of its own only
when more than one process reads it; otherwise the arrow goes straight to its reader.</li>
<li>Solid arrows carry data: writes into FIFOs, pipes and sockets with their byte count,
messages with their type, semaphore operations as <code>number:change</code>. Open arrows are
signals, drawn from the <code>kill</code> that sent them. <code>‹P›</code> is the process id of
P (a FIFO named by a pid, a message typed with one).</li>
<li><b>Shared memory loads and stores are invisible</b> to a system-call tracer: a segment shows
only its <code>shmat</code> and <code>shmdt</code> (the tour's own look into a segment, to check
it, is left out). What programs print is in the transcript,
not in the diagram. Failed calls and calls still blocked at the end are left out.</li>
<li><code>loop × N</code>: the same exchange N times in a row.</li>
</ul>
)";

int html(const Options& o) {
    if (!exists(o.out + "/mermaid.min.js"))
        std::fprintf(stderr,
                     "crosstalk-trace: %s/mermaid.min.js is missing: the diagrams will not draw\n",
                     o.out.c_str());
    std::ostringstream page;
    page << R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>crosstalk: every scenario traced</title>
<style>
body { font-family: sans-serif; max-width: 80rem; margin: 1rem auto; padding: 0 1rem; color: #222; }
section { border-top: 1px solid #ccc; margin-top: 2rem; }
pre.transcript { background: #f6f6f6; padding: .5rem; overflow-x: auto; font-size: .85rem; }
.verdict-PASS { color: #060; } .verdict-FAIL { color: #a00; }
.diagram { overflow-x: auto; }
nav a { margin-right: .8rem; }
</style>
<script src="mermaid.min.js"></script>
</head>
<body>
<h1>crosstalk: every scenario, traced</h1>
<p>Each scenario of the tour was played under <code>strace -f</code>, following every process and
thread; its system calls became the events drawn below, in time order.</p>
)" << legend
         << "<nav>";
    auto all = scenarios(o.tour);
    std::vector<Scenario> shown;
    for (auto& s : all)
        if (exists(o.out + "/" + s.name + ".mmd")) shown.push_back(s);
    for (auto& s : shown) page << "<a href=\"#" << s.name << "\">" << s.name << "</a>";
    page << "</nav>\n";
    for (auto& s : shown) {
        std::string status = slurp(o.out + "/" + s.name + ".status");
        std::string verdict = status.substr(0, status.find(' '));
        std::string seconds = status.size() > 5 ? status.substr(5, status.find('\n') - 5) : "";
        std::string text = slurp(o.out + "/" + s.name + ".mmd");
        page << "<section class=\"scenario\" id=\"" << s.name << "\">\n<h2>" << s.name << "</h2>\n"
             << "<p class=\"summary\">" << html_escape(s.summary) << "</p>\n"
             << "<p class=\"verdict-" << verdict << "\">" << verdict << ", traced in " << seconds
             << " s; " << trace::arrow_count(text) << " arrows.</p>\n"
             << "<div class=\"diagram\"><pre class=\"mermaid\">\n"
             << html_escape(text) << "</pre></div>\n"
             << "<details><summary>Transcript</summary><pre class=\"transcript\">"
             << html_escape(slurp(o.out + "/" + s.name + ".txt"))
             << "</pre></details>\n</section>\n";
    }
    page << R"(<script>
// Drawn one after the other; the body says when all are done (or what failed).
mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', maxTextSize: 1000000,
                     sequence: { useMaxWidth: false, mirrorActors: false } });
mermaid.run({ querySelector: 'pre.mermaid' })
  .then(() => document.body.setAttribute('data-rendered', 'yes'))
  .catch(e => document.body.setAttribute('data-rendered', 'error: ' + e));
</script>
</body>
</html>
)";
    if (!spill(o.out + "/index.html", page.str())) {
        std::perror("crosstalk-trace: index.html");
        return 1;
    }
    std::printf("%s/index.html: %zu scenarios\n", o.out.c_str(), shown.size());
    return 0;
}

int readme(const Options& o) {
    std::map<std::string, std::vector<Scenario>> by_folder;
    for (auto& s : scenarios(o.tour))
        if (exists(o.out + "/" + s.name + ".mmd") && !s.folder.empty())
            by_folder[s.folder].push_back(s);
    for (auto& [folder, list] : by_folder) {
        std::string path = o.source + "/" + folder + "/README.md";
        std::string text = slurp(path);
        for (auto& s : list) {
            std::string begin = "<!-- trace " + s.name + " -->";
            std::string end = "<!-- end trace " + s.name + " -->";
            std::string block =
                begin + "\n```mermaid\n" + slurp(o.out + "/" + s.name + ".mmd") + "```\n" + end;
            size_t b = text.find(begin), e = text.find(end);
            if (b != std::string::npos && e != std::string::npos && e > b) {
                text.replace(b, e + end.size() - b, block);
            } else {
                if (text.find("## Seen in a trace") == std::string::npos)
                    text +=
                        "\n## Seen in a trace\n\nEach scenario as `./crosstalk report` draws it "
                        "from a "
                        "real run under `strace -f` (regenerate with `./crosstalk report "
                        "--readme`; "
                        "the legend is in the report).\n";
                text += "\n### " + s.name + "\n\n" + block + "\n";
            }
        }
        if (!spill(path, text)) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s: %zu diagrams\n", path.c_str(), list.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) usage();
    std::string verb = argv[1];
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--tour")
            o.tour = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--source")
            o.source = value();
        else if (a == "--jobs")
            o.jobs = std::atoi(value().c_str());
        else if (!a.empty() && a[0] == '-')
            usage();
        else
            o.names.push_back(a);
    }
    if (o.tour.empty() || o.out.empty()) usage();
    if (verb == "run") return run(o);
    if (verb == "html") return html(o);
    if (verb == "readme" && !o.source.empty()) return readme(o);
    usage();
}
