#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace quillrpc {

// "unknown subcommand 'NAME'; the subcommands are: ..." for a name that is none of `app`'s
// subcommands, which it lists in the order of --help.
std::string UnknownSubcommandMessage(const CLI::App& app, const std::string& name);

}  // namespace quillrpc
