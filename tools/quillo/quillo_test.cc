// The site model and the `quillo` program as the website builder runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "quillo/site.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::quillo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each accepted case must also survive a round trip: the form written by ModelJSON must parse
// again and write identically. Each refused case only needs its message to contain the given
// fragment.
TEST(SiteModel, WhatParses) {
  // Builds a one-page model with the given path; the blocks text is spliced in raw, so a case can
  // supply any JSON for the block list.
  auto page = [](const std::string& path, const std::string& blocks) {
    return R"({"title":"Site","pages":[{"path":")" + path + R"(","title":"P","blocks":[)" + blocks +
           "]}]}";
  };
  struct Case {
    std::string text;
    std::string error;  // "" when it parses; else a part of the message
  };
  // The refused cases cover the path rules: a space in a name, "..", a leading slash, a doubled
  // slash, a wrong suffix, a hidden name, a ".quillo" folder, and two paths that differ only in
  // letter case. The two refusals of an empty pages list show that the title and unknown members
  // are checked before the page count.
  const Case cases[] = {
      {page("index.html", ""), ""},
      {page("om/os.html", R"({"type":"heading","text":"H"},{"type":"paragraph","text":"T"},)"
                          R"({"type":"image","src":"assets/a b.png","alt":""})"),
       "is not a file below assets/"},
      {page("om/os.html", R"({"type":"image","src":"assets/img/a.png","alt":""},)"
                          R"({"type":"link","text":"L","href":"https://example.org/x?y=1"},)"
                          R"({"type":"link","text":"L","href":"index.html"})"),
       ""},
      {"[]", "model: not an object"},
      {"{", "model: not JSON"},
      {R"({"title":"S","pages":[]})", "model: no pages"},
      {R"({"title":" ","pages":[]})", "model: empty title"},
      {R"({"title":"S","pages":[],"theme":"x"})", "unknown member \"theme\""},
      {page("../up.html", ""), "invalid page path"},
      {page("/abs.html", ""), "invalid page path"},
      {page("a//b.html", ""), "invalid page path"},
      {page("page.htm", ""), "invalid page path"},
      {page(".hidden.html", ""), "invalid page path"},
      {page("x.quillo/a.html", ""), "invalid page path"},
      {page("index.html", R"({"type":"image","src":"assets/../../etc/passwd"})"),
       "is not a file below assets/"},
      {page("index.html", R"({"type":"image","src":"img/a.png"})"), "is not a file below assets/"},
      {page("index.html", R"j({"type":"link","text":"L","href":"javascript:alert(1)"})j"),
       "neither a page of the site nor an http(s) address"},
      {page("index.html", R"({"type":"link","text":"L","href":"https://a b"})"), "neither a page"},
      {page("index.html", R"({"type":"script","text":"x"})"), "unknown block type \"script\""},
      {page("index.html", R"({"type":"paragraph","text":1})"), "page 1 block 1: text is not text"},
      {page("index.html", R"({"type":"paragraph","text":"x","onclick":"y"})"), "unknown member"},
      {R"({"title":"S","pages":[{"path":"a.html","title":"A","blocks":[]},)"
       R"({"path":"A.html","title":"B","blocks":[]}]})",
       "used twice"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the input text of that case.
    SCOPED_TRACE(c.text);
    auto m = ParseModel(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      // Comparing the written forms of the first and second parse checks that ModelJSON keeps
      // everything ParseModel reads.
      auto again = ParseModel(ModelJSON(*m));
      ASSERT_TRUE(again) << "the written form reads back";
      EXPECT_EQ(ModelJSON(*again), ModelJSON(*m));
    } else {
      ASSERT_FALSE(m);
      // A substring match, so a case such as "used twice" need not spell out the whole message
      // with its page number.
      EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
    }
  }
}

TEST(SiteModel, PagesEscapeEveryTextAndLinkRelatively) {
  // Built directly rather than parsed, so it can hold a link to "gone.html", a valid page path
  // that no page has.
  Model m{.title = "<Site & \"Co\">",
          .pages = {{.path = "index.html", .title = "Forside", .blocks = {}},
                    {.path = "om/os.html",
                     .title = "Om <os>",
                     .blocks = {{.type = "heading", .text = "<script>alert(1)</script>"},
                                {.type = "paragraph", .text = "a & b ' \""},
                                {.type = "image", .src = "assets/a.png", .alt = "\"><script>"},
                                {.type = "link", .text = "Hjem", .href = "index.html"},
                                {.type = "link", .text = "Ud", .href = "https://x.org/?a=1&b=\""},
                                {.type = "link", .text = "Væk", .href = "gone.html"}}}}};
  // The second page sits one folder deep, so every page link and image in it should get a "../"
  // prefix.
  std::string html = RenderPage(m, m.pages[1]);
  // The heading and the image alt both contain "<script"; neither may reach the output unescaped.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>&lt;script&gt;alert(1)&lt;/script&gt;</h2>"), std::string::npos);
  EXPECT_NE(html.find("<p>a &amp; b &#39; &quot;</p>"), std::string::npos);
  EXPECT_NE(html.find("<img src=\"../assets/a.png\" alt=\"&quot;&gt;&lt;script&gt;\">"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"../index.html\">Hjem</a>"), std::string::npos);
  // The external link stays absolute, with its '&' and '"' escaped and rel added.
  EXPECT_NE(html.find("href=\"https://x.org/?a=1&amp;b=&quot;\" rel=\"noopener noreferrer\""),
            std::string::npos);
  // The document title is the page title, then " - ", then the site title, each escaped on its
  // own.
  EXPECT_NE(html.find("<title>Om &lt;os&gt; - &lt;Site &amp; &quot;Co&quot;&gt;</title>"),
            std::string::npos);
  // The navigation links to the current page too, with the relative prefix and the aria-current
  // mark.
  EXPECT_NE(html.find("<a href=\"../om/os.html\" aria-current=\"page\">"), std::string::npos);
  // Only "gone.html" is missing: "index.html" is a page, and the https link is not checked.
  ASSERT_EQ(MissingPageLinks(m).size(), 1u);
  EXPECT_EQ(MissingPageLinks(m)[0].message, "link to missing page gone.html");
  EXPECT_EQ(Images(m), std::vector<std::string>{"assets/a.png"});
}

// Each test gets its own temporary folder holding a two-page model at site/model.site-model and
// one image, assets/logo.png, that the model uses.
class QuilloRun : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = json{{"title", "Foreningen"},
                  {"pages",
                   {{{"path", "index.html"},
                     {"title", "Forside"},
                     {"blocks",
                      {{{"type", "paragraph"}, {"text", "Velkommen"}},
                       {{"type", "image"}, {"src", "assets/logo.png"}, {"alt", "Logo"}},
                       {{"type", "link"}, {"text", "Om"}, {"href", "om/index.html"}}}}},
                    {{"path", "om/index.html"}, {"title", "Om os"}, {"blocks", json::array()}}}}};
    // Clearing the site folder lets SetUp run again in the middle of a test and restore a known
    // state after a case has changed it.
    fs::remove_all(tmp_.Join("site"));
    tmp_.WriteFile("site/assets/logo.png", "png bytes");
    save();
  }
  // Tests change model_ and then call save, so each build reads the model as edited.
  void save() { tmp_.WriteFile("site/model.site-model", model_.dump()); }
  testutil::ProcessResult run(const std::vector<std::string>& args) {
    return testutil::RunProcess(QUILLO_EXE, args);
  }
  testutil::ProcessResult build(const std::string& out) {
    // The only command line the program accepts, with the flags in exactly this order.
    return run({"build", tmp_.Join("site/model.site-model"), "--output", out, "--replace",
                "--quiet", "--json"});
  }

  testutil::TempDir tmp_;
  json model_;
};

TEST_F(QuilloRun, TakesExactlyItsCommandLine) {
  const std::string model = tmp_.Join("site/model.site-model");
  const std::string out = tmp_.Join("out");
  // Missing flags, a missing --json, swapped flags, a short option, an extra argument and another
  // command word must all be refused alike.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"build"},
      {"build", model, "--output", out, "--replace", "--quiet"},
      {"build", model, "--output", out, "--quiet", "--replace", "--json"},
      {"build", model, "-o", out, "--replace", "--quiet", "--json"},
      {"build", model, "--output", out, "--replace", "--quiet", "--json", "extra"},
      {"render", model, "--output", out, "--replace", "--quiet", "--json"},
  };
  for (const auto& args : wrong) {
    auto r = run(args);
    // Each wrong command line gives exit status 2, the exact usage line on stderr, and nothing on
    // stdout.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "usage: quillo build MODEL --output DIR --replace --quiet --json\n");
    EXPECT_EQ(r.out, "");
  }
  // A refused command line must not create the output folder.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(QuilloRun, BuildsTheSiteAndReportsIt) {
  // The trailing slash checks that the report echoes the output path unchanged rather than
  // normalised.
  const std::string out = tmp_.Join("out") + "/";
  auto r = build(out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json report = json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["version"], kVersion);
  EXPECT_EQ(report["output"], out) << "the output as it was given";
  EXPECT_EQ(report["pages"], 2);
  // Three files are expected: the two pages and the one image.
  EXPECT_EQ(report["files"], 3);
  EXPECT_EQ(report["report"], (json{{"ok", true}, {"issues", json::array()}}));
  EXPECT_NE(tmp_.Read("out/index.html").find("<p>Velkommen</p>"), std::string::npos);
  EXPECT_NE(tmp_.Read("out/om/index.html").find("<a href=\"../index.html\">"), std::string::npos);
  EXPECT_EQ(tmp_.Read("out/assets/logo.png"), "png bytes");
  // The output folder must be readable by others.
  EXPECT_EQ(fs::status(tmp_.Join("out")).permissions() & fs::perms::others_read,
            fs::perms::others_read);

  // A second build replaces the first whole: a page no longer in the model
  // goes, and nothing is left beside the output.
  model_["pages"][1]["path"] = "kontakt.html";
  // Points the link at the renamed page so this second build reports no missing-page issue.
  model_["pages"][0]["blocks"][2]["href"] = "kontakt.html";
  save();
  ASSERT_EQ(build(out).exit_status, 0);
  EXPECT_FALSE(fs::exists(tmp_.Join("out/om")));
  EXPECT_TRUE(fs::exists(tmp_.Join("out/kontakt.html")));
  std::vector<std::string> beside;
  // Only the output and the site folder may remain beside each other after a replacing build.
  for (const auto& e : fs::directory_iterator(tmp_.path())) beside.push_back(e.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"out", "site"}));
}

// A link to an absent page and an absent image do not fail the run (exit 0), but they set ok to
// false, are listed in page order, and the earlier output stays as it was.
TEST_F(QuilloRun, MissingTargetsAreIssuesAndKeepThePreviousSite) {
  ASSERT_EQ(build(tmp_.Join("out")).exit_status, 0);
  const std::string before = tmp_.Read("out/index.html");
  model_["pages"][0]["blocks"].push_back({{"type", "link"}, {"text", "x"}, {"href", "nej.html"}});
  model_["pages"][1]["blocks"].push_back(
      {{"type", "image"}, {"src", "assets/gone.png"}, {"alt", ""}});
  save();
  auto r = build(tmp_.Join("out"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["report"]["ok"], false);
  EXPECT_EQ(report["report"]["issues"],
            (json{{{"page", "index.html"}, {"message", "link to missing page nej.html"}},
                  {{"page", "om/index.html"}, {"message", "missing image assets/gone.png"}}}));
  // A build that reports issues leaves the earlier output as it was.
  EXPECT_EQ(tmp_.Read("out/index.html"), before);
}

TEST_F(QuilloRun, RefusesWhatItMustNotTouch) {
  ASSERT_EQ(build(tmp_.Join("out")).exit_status, 0);
  const std::string before = tmp_.Read("out/index.html");
  // Outside material that no build may change: a folder, a lone file, a folder with a user's file,
  // and a link to that folder.
  fs::create_directories(tmp_.Join("elsewhere"));
  tmp_.WriteFile("secret.png", "secret");
  tmp_.WriteFile("mine/notes.txt", "keep me");
  fs::create_directory_symlink(tmp_.Join("mine"), tmp_.Join("linked-out"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {"malformed model", [&] { tmp_.WriteFile("site/model.site-model", "{\"title\":"); },
       tmp_.Join("out"), "quillo: model: not JSON\n"},
      {"page leaving its folder",
       [&] {
         // A page path that would climb out of the output folder.
         model_["pages"][1]["path"] = "../x.html";
         save();
       },
       tmp_.Join("out"), "invalid page path"},
      {"image through a link",
       [&] {
         // The assets folder becomes a link to a folder outside the site, with a real file behind
         // it.
         fs::remove_all(tmp_.Join("site/assets"));
         fs::create_directory_symlink(tmp_.Join("elsewhere"), tmp_.Join("site/assets"));
         tmp_.WriteFile("elsewhere/logo.png", "x");
       },
       tmp_.Join("out"), "image assets/logo.png passes a link"},
      {"image that is a link",
       [&] {
         fs::remove(tmp_.Join("site/assets/logo.png"));
         // The image itself becomes a link to a file outside the site.
         fs::create_symlink(tmp_.Join("secret.png"), tmp_.Join("site/assets/logo.png"));
       },
       tmp_.Join("out"), "image assets/logo.png is a link or not a file"},
      {"folder with other files", [] {}, tmp_.Join("mine"), "holds files that no earlier build"},
      {"output that is a link", [] {}, tmp_.Join("linked-out"), "is not a folder"},
      {"output that is a file", [] {}, tmp_.Join("secret.png"), "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the model and the site folder, since the previous case may have changed either.
    SetUp();
    c.arrange();
    auto r = build(c.out);
    // Every refusal exits with 1, prints nothing on stdout, and leaves the earlier output and the
    // outside files untouched.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(tmp_.Read("out/index.html"), before);
    EXPECT_EQ(tmp_.Read("mine/notes.txt"), "keep me");
    EXPECT_EQ(tmp_.Read("secret.png"), "secret");
  }
  // An empty folder is taken.
  SetUp();
  // Unlike "mine", an empty folder holds nothing to lose, so a build may use it as its output.
  fs::create_directories(tmp_.Join("empty"));
  EXPECT_EQ(build(tmp_.Join("empty")).exit_status, 0);
  EXPECT_TRUE(fs::exists(tmp_.Join("empty/index.html")));
}

}  // namespace
}  // namespace kelbrin::quillo
