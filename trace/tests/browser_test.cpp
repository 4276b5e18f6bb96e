// The report in a real browser: headless chromium loads each scenario's
// page from disk (no network) inside a small probe page, which waits until
// Mermaid has drawn it, reads what was drawn, scrolls the diagram to its
// bottom and says which lifeline names are on screen then. A screenshot of
// each page so scrolled lands next to the report (build/report-check/NAME.png).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "trace/diagram.hpp"
#include "trace/tests/trace_files.hpp"

namespace {

using namespace std::chrono_literals;

const std::string chromium = "/usr/bin/chromium";
const std::string mermaid_js = CROSSTALK_MERMAID_JS;
const std::string out = tracetest::build_dir + "/report-check";

// chromium, headless and kept from the network, on a page of the report.
// The probe reaches into the page it frames: both are files, which chromium
// keeps apart unless told otherwise.
std::vector<std::string> browser(const std::string& profile, const std::string& what,
                                 const std::string& page) {
    return {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--allow-file-access-from-files", "--user-data-dir=" + profile,
            "--hide-scrollbars", "--window-size=1400,1000",
            // Time for Mermaid to draw, on the page's virtual clock.
            "--virtual-time-budget=60000", what, "file://" + out + "/" + page};
}

// Frames each page named after its '#' in turn (probe.html#agent,rpc), at
// the window's size; once a page says it is drawn, reads what was drawn,
// scrolls its diagram to the bottom, and writes what it found into
// <pre id="result">, a "NAME<TAB>key<TAB>value" a line.
const char* probe_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; } iframe { border: 0; width: 100vw; height: 100vh; display: block; }
</style></head>
<body><iframe id="page"></iframe><pre id="result"></pre>
<script>
const frame = document.getElementById('page');
const pages = location.hash.slice(1).split(',');
const said = [];
let name = '';
const say = (key, value) => said.push(name + '\t' + key + '\t' + value);
function next() {
  if (!pages.length) {
    document.getElementById('result').textContent = said.join('\n');
    return;
  }
  name = pages.shift();
  frame.src = name + '.html';
}
function probe() {
  const doc = frame.contentDocument;
  const state = doc && doc.body && doc.body.getAttribute('data-rendered');
  if (!state) { setTimeout(probe, 50); return; }
  say('rendered', state);
  for (const box of doc.querySelectorAll('.diagram')) {
    const view = box.dataset.view;
    const svg = box.querySelector('pre.mermaid svg');
    if (!svg) { say(view + ' svg', 'none'); continue; }
    say(view + ' svg', svg.getAttribute('aria-roledescription'));
    say(view + ' wanted', box.dataset.arrows.split(' ').filter(Boolean).length);
    say(view + ' lines', svg.querySelectorAll('.messageLine0, .messageLine1').length);
    const labels = [...svg.querySelectorAll('text.messageText')];
    say(view + ' labelled', labels.filter(t => t.textContent.trim() !== '').length);
    say(view + ' linked', svg.querySelectorAll('a[href^="#m"] > text.messageText').length);
  }
  // The diagram scrolled to its bottom, and the page to the diagram's bottom.
  const box = doc.querySelector('.diagram[data-view="main"]');
  const svg = box && box.querySelector('pre.mermaid svg');
  if (svg) {
    const win = frame.contentWindow;
    box.scrollTop = box.scrollHeight;
    win.scrollBy(0, box.getBoundingClientRect().bottom - win.innerHeight);
    const shown = box.getBoundingClientRect();
    const top = Math.max(0, shown.top), bottom = Math.min(win.innerHeight, shown.bottom);
    const onScreen = e => { const r = e.getBoundingClientRect();
                            return r.height > 0 && r.top >= top && r.bottom <= bottom; };
    const labels = svg.querySelectorAll('text.messageText');
    say('last arrow on screen', labels.length && onScreen(labels[labels.length - 1]) ? 'yes' : 'no');
    // The top row of lifeline boxes (Mermaid draws it again at the bottom).
    const inTopRow = g => g.matches('.actor-top') || g.querySelector('.actor-top');
    for (const g of svg.querySelectorAll('[data-et="participant"]'))
      if (inTopRow(g)) say('lifeline', g.textContent.trim());
    for (const g of box.querySelectorAll('.lifelines [data-et="participant"]'))
      if (inTopRow(g) && onScreen(g.querySelector('text'))) say('on screen', g.textContent.trim());
  }
  next();
}
frame.addEventListener('load', probe);
next();
</script></body></html>
)";

std::string unescape(std::string s) {
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, from.size(), to);
    }
    return s;
}

// What the probe said: for each page, each key with its values in order.
using Said = std::map<std::string, std::vector<std::string>>;
std::map<std::string, Said> probe_result(const std::string& dom) {
    std::map<std::string, Said> said;
    size_t begin = dom.find("<pre id=\"result\">");
    size_t end = dom.find("</pre>", begin);
    if (begin == std::string::npos || end == std::string::npos) return said;
    begin += std::string("<pre id=\"result\">").size();
    std::istringstream lines(unescape(dom.substr(begin, end - begin)));
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        if (tab2 == std::string::npos) continue;
        said[line.substr(0, tab)][line.substr(tab + 1, tab2 - tab - 1)].push_back(
            line.substr(tab2 + 1));
    }
    return said;
}

int number(const Said& said, const std::string& key) {
    auto it = said.find(key);
    return it == said.end() || it->second.empty() ? -1 : std::atoi(it->second[0].c_str());
}

TEST(TraceReport, EveryScenarioPageDrawsInChromium) {
    ASSERT_TRUE(std::filesystem::exists(chromium))
        << chromium << " is missing: ./crosstalk test installs it (Debian package chromium)";
    ASSERT_TRUE(std::filesystem::exists(mermaid_js))
        << mermaid_js << " is missing: ./crosstalk test fetches it with npm";

    // Every scenario at once: they mostly wait (the pipes scenario alone
    // waits 11 s for its producer), so the slowest one sets the pace. A
    // scenario that fails under load still leaves a diagram to draw.
    stage::Scene scene("trace-report");
    tracetest::trace_scenarios(scene, out, {}, 32);
    std::filesystem::copy_file(mermaid_js, out + "/mermaid.min.js");
    ASSERT_EQ(tracetest::run(scene,
                             {tracetest::build_dir + "/trace/crosstalk-trace", "html", "--tour",
                              tracetest::build_dir + "/tour/tour", "--out", out},
                             out + "/html.log", 60s),
              0)
        << stage::read_file(out + "/html.log");

    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(out))
        if (entry.path().extension() == ".mmd") names.push_back(entry.path().stem());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 17u) << stage::read_file(out + "/run.log");
    std::string index = stage::read_file(out + "/index.html");
    for (auto& name : names)
        EXPECT_NE(index.find("<a href=\"" + name + ".html\">" + name + "</a>"), std::string::npos)
            << name << " has no link on the index";

    // One browser per page, all at once (each spends most of its time
    // starting up), each with a profile of its own: it dumps the probe's
    // findings and then photographs the page as the probe left it.
    std::ofstream(out + "/probe.html") << probe_page;
    std::vector<stage::Process*> browsers;
    for (auto& name : names) {
        auto argv = browser(out + "/profile-" + name, "--screenshot=" + out + "/" + name + ".png",
                            "probe.html#" + name);
        argv.insert(argv.end() - 1, "--dump-dom");
        browsers.push_back(&tracetest::start(scene, argv, out + "/" + name + ".dom.html"));
    }
    for (auto* b : browsers)
        if (!b->wait_exit(200s)) b->stop();

    for (auto& name : names) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(out + "/profile-" + name);
        std::string dom = stage::read_file(out + "/" + name + ".dom.html");
        Said said = probe_result(dom)[name];
        ASSERT_EQ(said["rendered"], std::vector<std::string>{"yes"}) << dom.substr(0, 3000);

        // The diagram, and the one with the port mapper when there is one.
        int full_arrows = trace::arrow_count(stage::read_file(out + "/" + name + ".mmd"));
        bool folds = said.count("full svg") > 0;
        for (std::string view :
             folds ? std::vector<std::string>{"main", "full"} : std::vector<std::string>{"main"}) {
            EXPECT_EQ(said[view + " svg"], std::vector<std::string>{"sequence"}) << view;
            int wanted = number(said, view + " wanted");
            EXPECT_GT(wanted, 0) << view;
            EXPECT_EQ(number(said, view + " lines"), wanted) << view;
            EXPECT_EQ(number(said, view + " labelled"), wanted) << view << ": an empty label";
            EXPECT_EQ(number(said, view + " linked"), wanted) << view;
        }
        EXPECT_EQ(number(said, folds ? "full wanted" : "main wanted"), full_arrows);

        // Scrolled to the bottom, the last arrow and every lifeline's name
        // are on screen.
        EXPECT_EQ(said["last arrow on screen"], std::vector<std::string>{"yes"});
        std::set<std::string> lifelines(said["lifeline"].begin(), said["lifeline"].end());
        std::set<std::string> on_screen(said["on screen"].begin(), said["on screen"].end());
        EXPECT_FALSE(lifelines.empty());
        EXPECT_EQ(on_screen, lifelines);

        std::string png = stage::read_file(out + "/" + name + ".png");
        EXPECT_GT(png.size(), 10000u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
    }
}

}  // namespace
