// quillrpc parse [--utf16] FILE: reads one message with the library's JSON reader and prints
// the tree it builds, as the library writes it.

#include "Command.h"
#include "Input.h"
#include "WireFormat.h"

#include <quillmarshal/JSON.h>

#include <quillcore/WString.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace quillrpc {

namespace {

class ParseCommand final : public Command {
 public:
  // Binds the options straight to the members, so this object has to outlive the parse; Run relies
  // on the values left there.
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "parse", "Read one message with the library's JSON reader and print its tree.");
    command->add_flag("--utf16", mUTF16,
                      "Read FILE as raw UTF-16LE, the form a message takes on the wire, "
                      "instead of UTF-8");
    command->add_option("FILE", mPath, "The message; - reads standard input")->required();
    command->footer(
        "The text is cut at its first zero unit, as a received message is, and read as the "
        "library reads every message: one JSON object, whitespace around its tokens, nesting "
        "up to 512 levels. On success the tree is printed as the library writes it (members "
        "in key order), in UTF-8, followed by a newline.\n"
        "Exit status: 0 when the text is read, 1 when it is not a JSON object message, 2 when "
        "FILE cannot be read or is not valid UTF-8.");
    return command;
  }

  int Run() override {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ReadInput(mPath, bytes, error)) {
      std::cerr << "quillrpc parse: " << error << "\n";
      return kExitError;
    }
    quillcore::WString text;
    if (mUTF16) {
      // The raw form needs no UTF-8 check, so this branch has no error exit of its own.
      text = quillmarshal::ReceivedText(bytes);
    } else {
      // The whole input is converted before the cut below, so a malformed byte counts even when it
      // follows the first zero.
      if (!quillcore::UTF8to16(std::string(bytes.begin(), bytes.end()), text)) {
        std::cerr << "quillrpc parse: " << InputName(mPath) << ": not valid UTF-8\n";
        return kExitError;
      }
      // Without a zero unit, find gives npos, which erase would reject with out_of_range; the
      // minimum turns it into size(), and nothing is erased. With a zero at index 2, the first two
      // units stay.
      text.erase(std::min(text.find(u'\0'), text.size()));
    }

    const quillmarshal::Variant tree = quillmarshal::ParseJSON(text);
    // An empty boost::any is how the reader reports refusal; the test is not about an object
    // without members.
    if (tree->empty()) {
      std::cerr << "quillrpc parse: " << InputName(mPath) << ": not a JSON object message\n";
      return kExitRefused;
    }
    std::cout << quillcore::UTF16to8(quillmarshal::GetJSONString(tree)) << '\n' << std::flush;
    // The flush above pushes the text out first, so that a failed write shows in the stream's
    // state here.
    if (!std::cout) {
      std::cerr << "quillrpc parse: cannot write standard output\n";
      return kExitError;
    }
    return kExitSuccess;
  }

 private:
  bool mUTF16 = false;
  std::string mPath;
};

}  // namespace

std::unique_ptr<Command> MakeParseCommand() { return std::make_unique<ParseCommand>(); }

}  // namespace quillrpc
