// The driver of the fuzz targets in builds without libFuzzer: runs the target once on every
// input named on the command line, so that the seed corpora replay under CTest in every
// configuration. An argument that names a directory stands for every regular file in it
// (in name order); arguments starting with '-' are libFuzzer options and are ignored, so
// one command line serves both drivers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The inputs that `argument` names; false when it names nothing readable.
bool CollectInputs(const std::string& argument, std::vector<std::filesystem::path>& inputs) {
  std::error_code error;
  const std::filesystem::path path(argument);
  if (std::filesystem::is_directory(path, error)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    if (error) return false;
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
  }
  if (!std::filesystem::is_regular_file(path, error)) return false;
  inputs.push_back(path);
  return true;
}

bool ReadInput(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("-", 0) == 0) continue;
    if (!CollectInputs(argument, inputs)) {
      std::fprintf(stderr, "cannot read fuzz input %s\n", argument.c_str());
      return 1;
    }
  }
  for (const auto& input : inputs) {
    std::vector<std::uint8_t> bytes;
    if (!ReadInput(input, bytes)) {
      std::fprintf(stderr, "cannot read fuzz input %s\n", input.c_str());
      return 1;
    }
    // An empty vector's data() may be null; the target gets a valid pointer either way.
    const std::uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
