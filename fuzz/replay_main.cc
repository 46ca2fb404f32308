// A driver for builds without libFuzzer: runs LLVMFuzzerTestOneInput once
// over every regular file of the directories (or the files) named on the
// command line, in name order, so that the seed corpora replay under any
// compiler and its sanitizers. A failing property aborts, as under libFuzzer.
//
//   fuzz_<target>_replay <corpus dir or file>...
//
// Each input is copied into a buffer of exactly its size, so that a read past
// its end is caught. Exits 1 when an argument cannot be read or a directory
// holds no input: a corpus that moved must not pass as an empty success.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The inputs an argument names: the regular files of a directory, or the
// file itself. Empty when it names neither.
std::vector<fs::path> inputsOf(const fs::path& arg) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) return {arg};
  std::vector<fs::path> files;
  if (!fs::is_directory(arg, ec)) return files;
  for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void runOne(const std::string& bytes) {
  auto buf = std::make_unique<std::uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  std::copy(bytes.begin(), bytes.end(), buf.get());
  LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir or file>...\n", argv[0]);
    return 2;
  }
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> files = inputsOf(argv[i]);
    if (files.empty()) {
      std::fprintf(stderr, "%s: no inputs\n", argv[i]);
      return 1;
    }
    for (const fs::path& f : files) {
      std::string bytes;
      if (!readFile(f, bytes)) {
        std::fprintf(stderr, "%s: cannot read\n", f.c_str());
        return 1;
      }
      runOne(bytes);
    }
    std::printf("%s: %zu inputs\n", argv[i], files.size());
    total += files.size();
  }
  std::printf("replayed %zu inputs\n", total);
  return 0;
}
