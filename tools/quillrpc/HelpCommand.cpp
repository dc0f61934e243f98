// quillrpc help [SUBCOMMAND]: prints the tool's help, or a subcommand's, as --help does.

#include "Command.h"
#include "SubcommandList.h"
#include "ToolOutput.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace quillrpc {

namespace {

class HelpCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    mApp = &app;
    CLI::App* command =
        app.add_subcommand("help", "Print this help, or a subcommand's (help SUBCOMMAND).");
    command->add_option("SUBCOMMAND", mTopic, "the subcommand to explain");
    command->footer("Exit status: 0 printed, 2 an unknown subcommand.");
    return command;
  }

  int Run() override {
    const CLI::App* topic = mApp;
    if (!mTopic.empty()) {
      topic = FindSubcommand(mTopic);
      if (topic == nullptr) {
        PrintFailure(kExitError, UnknownSubcommandMessage(*mApp, mTopic));
        return kExitError;
      }
    }
    // Through the formatter: App::help would show the chosen subcommand, help itself. A
    // subcommand's usage line starts with the tool's name, as with --help.
    const std::string name =
        topic == mApp ? mApp->get_name() : mApp->get_name() + " " + topic->get_name();
    std::cout << topic->get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal)
              << std::flush;
    return kExitSuccess;
  }

 private:
  const CLI::App* FindSubcommand(const std::string& name) const {
    for (const CLI::App* subcommand : mApp->get_subcommands({})) {
      if (subcommand->get_name() == name) return subcommand;
    }
    return nullptr;
  }

  const CLI::App* mApp = nullptr;  // main's, which outlives the command
  std::string mTopic;
};

}  // namespace

std::unique_ptr<Command> MakeHelpCommand() { return std::make_unique<HelpCommand>(); }

}  // namespace quillrpc
