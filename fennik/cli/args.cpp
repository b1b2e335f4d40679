/*
 * Sorts the command line in one pass into options and plain words, then refuses --no-wipe,
 * --guard, --force and --pin outside their commands. A returned code ends the run; nullopt leaves
 * a command and its words in `a`, and run() checks their number against the table.
 */
#include "fennik/cli/args.h"

#include <cstdio>

#include "fk_core/texts.h"

namespace fk::cli {

std::optional<int> parse_args(int argc, char** argv, const std::string& help, Args& a) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "-h" || w == "--help") {
      std::fputs(help.c_str(), stdout);
      return DONE;
    }
    if (w == "--password-stdin")
      a.password_stdin = true;
    else if (w == "--no-wipe")
      a.no_wipe = true;
    else if (w == "--guard")
      a.guard = true;
    else if (w == "--pin")
      a.pin = true;
    else if (w == "--force")
      a.force = true;
    else if (w == "--label" && i + 1 < argc)
      a.label = argv[++i];
    else if (w.rfind("--", 0) == 0) {
      // A --label that comes last lands here too, since its own branch needs a value after it. A
      // single-dash word such as "-x" is kept as a plain word.
      std::fprintf(stderr, "%s\n\n%s", fill(translate("cli", "不認得的選項 %1"), {w}).c_str(),
                   help.c_str());
      return USAGE;
    } else
      words.push_back(w);
  }
  if (words.empty()) {
    std::fputs(help.c_str(), stderr);
    return USAGE;
  }
  a.command = words[0];
  a.words.assign(words.begin() + 1, words.end());
  // Checked after the loop because the command may follow its options: "--guard lock F" is
  // accepted.
  if ((a.no_wipe || a.guard) && a.command != "lock") {
    std::fprintf(stderr, "%s\n",
                 translate("cli", "--no-wipe 和 --guard 只能跟 lock 一起用").c_str());
    return USAGE;
  }
  if (a.force && a.command != "open" && a.command != "lock") {
    std::fprintf(stderr, "%s\n", translate("cli", "--force 只能跟 open 或 lock 一起用").c_str());
    return USAGE;
  }
  if (a.pin && a.command != "open" && a.command != "view") {
    std::fprintf(stderr, "%s\n", translate("cli", "--pin 只能跟 open 或 view 一起用").c_str());
    return USAGE;
  }
  return std::nullopt;
}

}  // namespace fk::cli
