/*
 * Builds the error text for a mistyped subcommand.
 */
#include "SubcommandList.h"

namespace quillrpc {

namespace {

std::string SubcommandList(const CLI::App& app) {
  std::string list;
  // The empty filter selects every defined subcommand; the overload without arguments returns just
  // those parsed.
  for (const CLI::App* subcommand : app.get_subcommands({})) {
    list += (list.empty() ? "" : ", ") + subcommand->get_name();
  }
  return list;
}

}  // namespace

std::string UnknownSubcommandMessage(const CLI::App& app, const std::string& name) {
  return "unknown subcommand '" + name + "'; the subcommands are: " + SubcommandList(app);
}

}  // namespace quillrpc
