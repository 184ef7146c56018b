// A seeded mutation loop for builds without libFuzzer: inputs from the corpus directory are
// mutated (bit flips, byte edits, splices, JSON-ish tokens, repeated runs) and fed to the target
// for a bounded time. The same seed tries the same inputs. Under AddressSanitizer an input that
// breaks the service aborts the run; it is written to VT_FUZZ_CRASH_FILE (default
// ./fuzz-crash-input) first.
//
//   service_fuzz CORPUS_DIR [--seconds N] [--seed N] [--max-len N]
#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string g_current;
std::string g_crashFile = "fuzz-crash-input";

void SaveCurrent() {
  int fd = ::open(g_crashFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, g_current.data(), g_current.size());
  ::close(fd);
}

const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               "\"",
                               ":",
                               ",",
                               "null",
                               "true",
                               "false",
                               "0",
                               "-1",
                               "9223372036854775807",
                               "-9223372036854775808",
                               "18446744073709551616",
                               "1e308",
                               "0.5",
                               "\\u0000",
                               "\\ud800",
                               "\xff",
                               "\xc3",
                               "\xe4\xb8",
                               "\"id\":",
                               "\"shard\":[",
                               "\"other\":{",
                               "\"task_files\":[",
                               "\"name\":\"../",
                               "\"sign\":\"",
                               "\r\n",
                               "Content-Length: ",
                               "Transfer-Encoding: chunked\r\n",
                               "Expect: 100-continue\r\n",
                               "/storage/object/",
                               "/storage/form/",
                               "?vt-expires=",
                               "&vt-size=",
                               "&vt-uploader=",
                               "&vt-signature=",
                               "multipart/form-data; boundary=",
                               "--",
                               "%00",
                               "%2F.."};

std::string Mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, size_t maxLen) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:  // flip a bit (never the mode byte's meaning alone)
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // replace a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:  // insert bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(4), static_cast<char>(rng())));
        break;
      case 3: {  // delete a run
        if (s.size() < 2) break;
        size_t at = 1 + pick(s.size() - 1);
        s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        break;
      }
      case 4: {  // insert a token
        const char* t = kTokens[pick(sizeof kTokens / sizeof kTokens[0])];
        s.insert(pick(s.size() + 1), t);
        break;
      }
      case 5: {  // splice with another input
        const std::string& o = corpus[pick(corpus.size())];
        if (o.empty()) break;
        size_t from = pick(o.size());
        s = s.substr(0, pick(s.size() + 1)) + o.substr(from, pick(o.size() - from + 1));
        break;
      }
      case 6: {  // repeat a run (deep nesting, long lists)
        if (s.size() < 2) break;
        size_t at = 1 + pick(s.size() - 1);
        std::string run = s.substr(at, 1 + pick(std::min<size_t>(8, s.size() - at)));
        std::string many;
        for (size_t k = 0, n = 1 + pick(2000); k < n; ++k) many += run;
        s.insert(at, many);
        break;
      }
      default:  // another mode for the same bytes
        if (!s.empty()) s[0] = static_cast<char>(rng());
        break;
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double seconds = 30;
  uint64_t seed = 1;
  size_t maxLen = 64 * 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--max-len" && i + 1 < argc)
      maxLen = std::strtoull(argv[++i], nullptr, 10);
    else
      dir = a;
  }
  if (const char* f = std::getenv("VT_FUZZ_CRASH_FILE")) g_crashFile = f;
  std::vector<std::string> corpus;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "service_fuzz: no corpus in \"%s\"\n", dir.c_str());
    return 2;
  }
  // The service's request log goes to stderr; sanitizer reports keep the original one.
  int keep = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (keep >= 0 && null >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(keep)));
    ::dup2(null, 2);
  }
  __sanitizer_set_death_callback(SaveCurrent);

  // Every corpus input as it is first, then mutations until the time is up.
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  uint64_t tried = 0;
  for (const auto& c : corpus) {
    g_current = c;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    ++tried;
  }
  while (std::chrono::steady_clock::now() < until) {
    g_current = Mutate(corpus[rng() % corpus.size()], corpus, rng, maxLen);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(g_current.data()), g_current.size());
    ++tried;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz: %llu inputs in %.1f s (%.0f/s), corpus %zu, seed %llu, no sanitizer report\n",
              static_cast<unsigned long long>(tried), took, static_cast<double>(tried) / took, corpus.size(),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  // The service and its listener live to the end of the process: leave without running their
  // destructors against a thread still serving.
  std::_Exit(0);
}
