// Linked into every fuzz target: unless the command line names one, the
// target's crash, leak, timeout and slow-unit files go to
// <build-fuzz>/artifacts/<what>/ wherever it is started, not into the
// current directory (libFuzzer's default), so a run from the top of the
// checkout leaves nothing in the tree.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; i++)
    if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 || strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0)
      return 0;
  const std::string dir = QEL_FUZZ_ARTIFACTS;
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
    mkdir(dir.substr(0, slash).c_str(), 0755);
  // libFuzzer reads the flags from this vector after the call: it must live on.
  static std::vector<char*> args;
  static std::string flag = "-artifact_prefix=" + dir;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, &flag[0]);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}
