#include "engine/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace velquorin::engine::roots {
namespace {

// The bytes between the lines are not decoded here, only checked to be
// base64 text, so any such text stands in for a certificate.
const std::string kBlock =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQk9HVVMgQ0VSVElGSUNBVEUgVEVYVDAKBggqhkjOPQQD\n"
    "Ag==\n"
    "-----END CERTIFICATE-----\n";

std::string blocks(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += kBlock;
  return text;
}

struct ScanCase {
  std::string_view name;
  std::string text;
  std::expected<std::uint32_t, ReadError> want;
};

TEST(Roots, ScansBlocks) {
  const ScanCase cases[] = {
      {"one block then a blank line", kBlock + "\n", 1u},
      {"white space of every kind around blocks", " \t\f\r\n" + kBlock + "\r\n\f\t " + kBlock, 2u},
      {"block without line breaks",
       "-----BEGIN CERTIFICATE-----QUJD-----END CERTIFICATE-----", 1u},
      {"256 blocks", blocks(256), 256u},
      {"257 blocks", blocks(257), std::unexpected(ReadError{ReadError::Kind::TooMany})},
      {"empty", "", std::unexpected(ReadError{ReadError::Kind::NoCertificate})},
      {"white space only", " \n\t\r\f", std::unexpected(ReadError{ReadError::Kind::NoCertificate})},
      {"private key block",
       "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n",
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"text before the first block", "ca roots\n" + kBlock,
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"text between blocks", kBlock + "#\n" + kBlock,
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"text after the last block", kBlock + "x",
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"begin line cut short", "-----BEGIN CERTIFICATE----",
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"vertical tab is not white space", "\v" + kBlock,
       std::unexpected(ReadError{ReadError::Kind::NotCertificate})},
      {"last block lacks its end line", kBlock + "-----BEGIN CERTIFICATE-----\nQUJD\n",
       std::unexpected(ReadError{ReadError::Kind::Unmatched})},
      {"end line of another label", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END X509 CRL-----\n",
       std::unexpected(ReadError{ReadError::Kind::Unmatched})},
      {"encapsulated header inside",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nQUJD\n-----END CERTIFICATE-----\n",
       std::unexpected(ReadError{ReadError::Kind::MalformedText})},
      {"vertical tab inside", "-----BEGIN CERTIFICATE-----\nQU\vJD\n-----END CERTIFICATE-----\n",
       std::unexpected(ReadError{ReadError::Kind::MalformedText})},
      {"non-ASCII byte inside",
       "-----BEGIN CERTIFICATE-----\nQU\xc3\xa9JD\n-----END CERTIFICATE-----\n",
       std::unexpected(ReadError{ReadError::Kind::MalformedText})},
      // The first fault found decides: the bad text comes before the 257th.
      {"malformed block among many",
       blocks(10) + "-----BEGIN CERTIFICATE-----\n!\n-----END CERTIFICATE-----\n" + blocks(300),
       std::unexpected(ReadError{ReadError::Kind::MalformedText})},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_blocks(c.text), c.want);
  }
}

TEST(Roots, Messages) {
  struct Case {
    ReadError::Kind kind;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {ReadError::Kind::NotAbsolute, "VELQUORIN_CA_BUNDLE must name an absolute local file"},
      {ReadError::Kind::Unreadable, "VELQUORIN_CA_BUNDLE file could not be read"},
      {ReadError::Kind::TooLarge, "VELQUORIN_CA_BUNDLE exceeds 2 MiB"},
      {ReadError::Kind::NotCertificate, "VELQUORIN_CA_BUNDLE accepts only PEM CERTIFICATE blocks"},
      {ReadError::Kind::NoCertificate, "VELQUORIN_CA_BUNDLE needs at least one PEM certificate"},
      {ReadError::Kind::Unmatched, "VELQUORIN_CA_BUNDLE has an unmatched PEM block"},
      {ReadError::Kind::MalformedText, "VELQUORIN_CA_BUNDLE has malformed PEM certificate text"},
      {ReadError::Kind::TooMany, "VELQUORIN_CA_BUNDLE holds more than 256 certificates"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message(c.kind), c.text);
    EXPECT_EQ(ReadError{c.kind}.message(), c.text);
  }
}

// Writes `bytes` to the file `name` in `folder` and gives its path.
std::string write_file(const test::TempFolder& folder, const std::string& name,
                       const std::string& bytes) {
  const std::string file = (folder / name).string();
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

TEST(Roots, ReadsAFile) {
  test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string text = std::string("\n").append(blocks(3)).append("\n");
  auto bundle = read(write_file(folder, "ca.pem", text));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->bytes, text);
  EXPECT_EQ(bundle->count, 3u);
}

TEST(Roots, SizeLimitIsTwoMebibytes) {
  test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // One block padded with line feeds to exactly 2 MiB, then one byte more.
  std::string exact = kBlock;
  exact.resize(kMaxBytes, '\n');
  auto at_limit = read(write_file(folder, "exact.pem", exact));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->bytes.size(), kMaxBytes);
  EXPECT_EQ(read(write_file(folder, "over.pem", exact + "\n")),
            std::unexpected(ReadError{ReadError::Kind::TooLarge}));
  // Size is checked before content.
  EXPECT_EQ(read(write_file(folder, "junk.pem", std::string(kMaxBytes + 1, 'x'))),
            std::unexpected(ReadError{ReadError::Kind::TooLarge}));
}

TEST(Roots, RefusesPathsAndFiles) {
  test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string good = write_file(folder, "ca.pem", kBlock);
  const std::string fifo = (folder / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::string path;
    ReadError::Kind want;
  };
  const Case cases[] = {
      {"empty path", "", ReadError::Kind::NotAbsolute},
      // Relative even though the file exists from the working folder's view.
      {"relative path", std::filesystem::relative(good).string(), ReadError::Kind::NotAbsolute},
      {"relative dot path", "./ca.pem", ReadError::Kind::NotAbsolute},
      {"missing file", (folder / "missing.pem").string(), ReadError::Kind::Unreadable},
      {"folder", folder.path().string(), ReadError::Kind::Unreadable},
      // Only a regular file is read; a pipe with no writer is refused at once
      // instead of hanging.
      {"named pipe without writer", fifo, ReadError::Kind::Unreadable},
      {"empty file", write_file(folder, "empty.pem", ""), ReadError::Kind::NoCertificate},
      {"key file",
       write_file(folder, "key.pem",
                    "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n"),
       ReadError::Kind::NotCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.path), std::unexpected(ReadError{c.want}));
  }
  const std::string unreadable = write_file(folder, "secret.pem", kBlock);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  if (::access(unreadable.c_str(), R_OK) != 0) {  // root reads anything
    EXPECT_EQ(read(unreadable), std::unexpected(ReadError{ReadError::Kind::Unreadable}));
  }
}

}  // namespace
}  // namespace velquorin::engine::roots
