// What a line of a log is, for whoever shows it: a folder operation's per-item failures and
// warnings, and the window's and the tool's own lines. Shown lines are coloured by it (the
// window) or sent to standard error (the tool); its name is made at that edge only.
#pragma once

namespace fk {

// plain: a line without mark; dim: an aside; cmd: the start of an operation.
enum class LogTag { plain, ok, warn, err, dim, cmd };

// The name the window's log box knows the tag by; "" for plain.
constexpr const char* tag_name(LogTag t) {
  switch (t) {
    case LogTag::ok: return "ok";
    case LogTag::warn: return "warn";
    case LogTag::err: return "err";
    case LogTag::dim: return "dim";
    case LogTag::cmd: return "cmd";
    case LogTag::plain: break;
  }
  return "";
}

}  // namespace fk
