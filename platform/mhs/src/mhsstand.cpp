// MHSSTAND: the stand-in of the MHS programs. Installed under the name of
// the program it stands for (RMHS.EXE, RSETUP.EXE, MHSGATE.EXE), it
//   - appends one line "<NAME>|<working directory>|<arguments>" to the file
//     named by $OMAIL_MHS_RECORD (host path), the arguments joined by one
//     blank as they were received;
//   - as RMHS, writes the exchange log ..\MAIL\PUBLIC\RMHS.LOG beside its
//     own directory (MHS\EXE), creating the folders;
//   - exits with the code in $OMAIL_MHS_EXIT_<NAME> (NAME without its
//     extension), 0 without one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = upper(std::filesystem::path(argv[0]).filename().string());
  const std::string bare = name.substr(0, name.find('.'));
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (const char* record = std::getenv("OMAIL_MHS_RECORD")) {
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << name << "|" << cwd << "|" << args << "\n";
  }
  if (bare == "RMHS") {
    const std::filesystem::path dir = std::filesystem::path(cwd).parent_path() / "MAIL" / "PUBLIC";
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "RMHS.LOG", std::ios::binary) << "RMHS " << args << "\r\n";
  }
  const char* code = std::getenv(("OMAIL_MHS_EXIT_" + bare).c_str());
  return code ? std::atoi(code) : 0;
}
