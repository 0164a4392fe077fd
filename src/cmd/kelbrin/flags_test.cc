/*
 * Tests FlagSet through a fixed four-option set: the accepted spellings and where parsing stops,
 * the exact complaint messages followed by the help, and the layout and ordering of Help.
 */
#include "cmd/kelbrin/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelbrin::cmd {
namespace {

struct Parsed {
  std::string config, invite;
  bool debug = false, no_browser = false;
  std::vector<std::string> rest;
  std::string error, output;
};

// Builds a set named "run", parses args, and captures the error message, the leftover words and
// everything printed, so each test case is a single call.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet set("run");
  set.String("config", &p.config, "", "client TOML file");
  set.String("invite", &p.invite, "", "one-time invite code");
  set.Bool("debug", &p.debug, false, "print HTTP requests");
  set.Bool("no-browser", &p.no_browser, false, "run without a local browser window");
  std::ostringstream out;
  auto r = set.Parse(args, out);
  if (!r) p.error = r.error().message();
  p.rest = set.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSet, AcceptedForms) {
  // "stray" ends parsing and stays as the only leftover word; "--no-browser=false" shows that an
  // explicit false is accepted.
  auto p = parse({"-config", "a.toml", "--invite=x=y", "-debug", "--no-browser=false", "stray"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.config, "a.toml");
  EXPECT_EQ(p.invite, "x=y");
  EXPECT_TRUE(p.debug);
  EXPECT_FALSE(p.no_browser);
  EXPECT_EQ(p.rest, std::vector<std::string>{"stray"});

  EXPECT_EQ(parse({"--", "-debug"}).rest, std::vector<std::string>{"-debug"});
  EXPECT_FALSE(parse({"--", "-debug"}).debug);
  // "-" is shorter than two characters, so it ends parsing and is kept together with everything
  // after it.
  EXPECT_EQ(parse({"-", "-debug"}).rest, (std::vector<std::string>{"-", "-debug"}));
  // "-config=" gives an empty value rather than a missing one, so no argument is demanded.
  EXPECT_EQ(parse({"-config="}).config, "");
  EXPECT_TRUE(parse({"-debug=T"}).debug);
  EXPECT_EQ(parse({"-config", "-debug"}).config, "-debug") << "a text option takes the next word";
}

TEST(FlagSet, Complaints) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-config"}, "flag needs an argument: -config"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.error, c.want);
    // rfind(x, 0) == 0 is a prefix test: the output must start with the complaint, followed
    // directly by the help.
    EXPECT_EQ(p.output.rfind(std::string(c.want) + "\nUsage of run:\n", 0), 0u) << p.output;
  }
  for (const char* help : {"-h", "-help", "--help"}) {
    // The "-nope" after the help request is never reached, so the help wins over the unknown
    // option.
    auto p = parse({help, "-nope"});
    EXPECT_EQ(p.error, "flag: help requested");
    EXPECT_EQ(p.output.rfind("Usage of run:\n", 0), 0u);
  }
}

TEST(FlagSet, HelpLayout) {
  // The entries are defined out of order, yet the expected help lists them alphabetically, and
  // only the non-empty default of renderer is shown.
  FlagSet set("website build");
  std::string source, output, renderer;
  bool v;
  set.String("source", &source, "", "folder containing model.site-model");
  set.String("renderer", &renderer, "quillo", "Quillo renderer executable");
  set.String("output", &output, "", "directory for generated HTML");
  set.Bool("v", &v, false, "verbose");
  // The target receives its default when the option is defined, before any Parse.
  EXPECT_EQ(renderer, "quillo");
  EXPECT_EQ(set.Help(),
            "Usage of website build:\n"
            "  -output string\n"
            "    \tdirectory for generated HTML\n"
            "  -renderer string\n"
            "    \tQuillo renderer executable (default \"quillo\")\n"
            "  -source string\n"
            "    \tfolder containing model.site-model\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace kelbrin::cmd
