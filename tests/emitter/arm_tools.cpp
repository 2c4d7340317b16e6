// GNU as and objdump as the oracles of the encoder and the disassembler.
#include "arm_tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// mkdtemp writes the unique name over the X's, so the pattern has to be a writable array; the
// return copies it into a string before the array goes away. Each call gets its own directory,
// which the caller removes.
static std::string temp_dir() {
  char pattern[] = "/tmp/armtools.XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

// Reads the command's standard output to its end and only then waits for it with pclose. `status`
// gets the wait status, 0 for success, or -1 if the pipe can't be opened. Standard error is left
// out unless the command redirects it.
static std::string run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

static std::vector<uint32_t> read_words(const std::string& path) {
  std::vector<uint32_t> words;
  std::ifstream in(path, std::ios::binary);
  uint8_t b[4];
  while (in.read(reinterpret_cast<char*>(b), 4)) {
    // Low byte first whatever the host's byte order: 00 00 A0 E1 becomes 0xE1A00000. A tail
    // shorter than 4 bytes is dropped.
    words.push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                    uint32_t(b[3]) << 24);
  }
  return words;
}

std::vector<uint32_t> gnu_assemble(const std::vector<std::string>& lines, std::string* error) {
  std::string dir = temp_dir();
  {
    // The inner block closes the stream, so the whole source is written before the assembler opens
    // it.
    std::ofstream out(dir + "/in.s");
    out << ".arm\n";
    for (const std::string& line : lines) out << line << "\n";
  }
  int status = 0;
  // objcopy runs only if the assembler succeeded, and reduces the object file to the bare .text
  // words that read_words expects.
  std::string log = run("arm-linux-gnueabihf-as -march=armv5te -o " + dir + "/in.o " + dir +
                            "/in.s 2>&1 && arm-linux-gnueabihf-objcopy -O binary -j .text " + dir +
                            "/in.o " + dir + "/in.bin 2>&1",
                        &status);
  std::vector<uint32_t> words;
  if (status != 0) {
    *error = log;
  } else {
    words = read_words(dir + "/in.bin");
  }
  run("rm -rf " + dir, &status);
  return words;
}

std::vector<std::string> gnu_disassemble(const std::vector<uint32_t>& words, uint32_t address) {
  std::string dir = temp_dir();
  {
    std::ofstream out(dir + "/in.bin", std::ios::binary);
    for (uint32_t w : words) {
      uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
      out.write(reinterpret_cast<char*>(b), 4);
    }
  }
  char adjust[32];
  snprintf(adjust, sizeof(adjust), "0x%x", address);
  int status = 0;
  std::string text =
      run(std::string("arm-linux-gnueabihf-objdump -D -b binary -m armv5te -M reg-names-raw "
                      "--adjust-vma=") +
              adjust + " " + dir + "/in.bin",
          &status);
  run("rm -rf " + dir, &status);
  std::vector<std::string> result;
  if (status != 0) return result;
  // Lines "   addr:\tword \tmnemonic\toperands[\t; comment]".
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    // Starting past the ":\t" finds the tab after the hex word: "0:\te1a00000 \tnop" leaves "nop".
    size_t tab = line.find('\t', colon + 2);
    if (tab == std::string::npos) continue;
    std::string rest = line.substr(tab + 1);
    size_t comment = rest.find("\t@");
    if (comment == std::string::npos) comment = rest.find("\t;");
    if (comment != std::string::npos) rest = rest.substr(0, comment);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    result.push_back(rest);
  }
  // Text i has to belong to word i, so a missing or extra line voids the whole result.
  if (result.size() != words.size()) result.clear();
  return result;
}
