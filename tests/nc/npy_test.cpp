// The enrolment file: what we write reads back, and a file another
// program made up is read within its bounds or refused.
#include "nc/npy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"

namespace quil::nc {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string floats(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// A version-1 preamble with the given header length (no header text).
std::string v1(uint16_t header_length) {
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header_length & 0xff));
  out.push_back(static_cast<char>(header_length >> 8));
  return out;
}

std::string v2(uint32_t header_length) {
  std::string out("\x93NUMPY\x02\x00", 8);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((header_length >> (8 * i)) & 0xff));
  return out;
}

// A version-1 preamble and the header text of a float32 vector of `count`
// values (or the given header text).
std::string vector_header(size_t count) {
  const std::string text = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }\n";
  return v1(static_cast<uint16_t>(text.size())) + text;
}
std::string with_header(const std::string& text) { return v1(static_cast<uint16_t>(text.size())) + text; }

class NpyTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path file_ = dir_.path() / "voice.npy";
};

TEST_F(NpyTest, AnEmbeddingRoundTripsInTheStandardLayout) {
  std::vector<float> values(192);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 3.0f;
  ASSERT_TRUE(save_npy_f32(file_, values));

  const std::string bytes = slurp(file_);
  ASSERT_EQ(bytes.size(), 128u + 768u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8, 118);
  EXPECT_EQ(bytes.substr(10, 59), "{'descr': '<f4', 'fortran_order': False, 'shape': (192,), }");
  EXPECT_EQ(bytes[127], '\n');
  EXPECT_EQ(bytes.substr(69, 58), std::string(58, ' '));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto loaded = load_npy_f32(file_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), values.size());
  float norm = 0;
  for (float v : values) norm += v * v;
  norm = std::sqrt(norm);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR((*loaded)[i], values[i] / norm, 1e-6f);
}

TEST_F(NpyTest, ReadsWhatTheHeaderLengthPointsAt) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<float> values;
  } cases[] = {
      {"trailing bytes short of a value are ignored", vector_header(2) + floats({3, 4}) + "xy", {0.6f, 0.8f}},
      {"values past the shape are ignored", vector_header(1) + floats({3, 4}), {1}},
      {"version 2 takes a 4-byte length", v2(32) + "{'descr':'<f4','shape':(2,)}    " + floats({0, 2}), {0, 1}},
      {"keys in any order and spacing", with_header("{'shape': (1, ), 'fortran_order': True, 'descr': '<f4'}") + floats({-5}),
       {-1}},
      {"a zero vector stays zero", vector_header(2) + floats({0, 0}), {0, 0}},
  };
  for (const auto& c : cases) {
    put(file_, c.bytes);
    auto loaded = load_npy_f32(file_);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(*loaded, c.values) << c.name;
  }
}

TEST_F(NpyTest, MalformedFilesAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "Not a valid .npy file"},
      {"nine bytes", std::string("\x93NUMPY\x01\x00\x00", 9), "Not a valid .npy file"},
      {"wrong magic", "\x93NUMPZ\x01\x00\x00\x00" + floats({1}), "Not a valid .npy file"},
      {"v1 header past the end", v1(0xffff) + floats({1, 2}), "Not a valid .npy file: header runs past the end"},
      {"v2 header past the end", v2(0xffffffff) + floats({1, 2}), "Not a valid .npy file: header runs past the end"},
      {"v2 length cut short", std::string("\x93NUMPY\x02\x00\x04\x00", 10) + "x", "Not a valid .npy file: header runs past the end"},
      {"header without values", vector_header(0), "Not a valid .npy file: no values"},
      {"only a partial value", vector_header(1) + "abc", "Not a valid .npy file: fewer values than its shape holds"},
      {"shape longer than the values", vector_header(3) + floats({1, 2}), "Not a valid .npy file: fewer values than its shape holds"},
      {"not a number", vector_header(2) + floats({1, NAN}), "Not a valid .npy file: a value is not finite"},
      {"infinite", vector_header(1) + floats({INFINITY}), "Not a valid .npy file: a value is not finite"},
      {"no header text", v1(0) + floats({1, 2}), "Not a valid .npy file: values are not little-endian 32-bit floats"},
      {"doubles", with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }") + floats({1, 2}),
       "Not a valid .npy file: values are not little-endian 32-bit floats"},
      {"big-endian floats", with_header("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }") + floats({1, 2}),
       "Not a valid .npy file: values are not little-endian 32-bit floats"},
      {"a matrix", with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2), }") + floats({1, 2}),
       "Not a valid .npy file: the shape is not one vector"},
      {"a scalar", with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (), }") + floats({1}),
       "Not a valid .npy file: the shape is not one vector"},
      {"no shape", with_header("{'descr': '<f4', 'fortran_order': False, }") + floats({1}),
       "Not a valid .npy file: the shape is not one vector"},
  };
  for (const auto& c : cases) {
    put(file_, c.bytes);
    auto loaded = load_npy_f32(file_);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
  put(file_, vector_header(1) + std::string((16u << 20) + 4, '\0'));
  ASSERT_FALSE(load_npy_f32(file_));
  EXPECT_EQ(load_npy_f32(file_).error().rfind("reading .npy file: larger than", 0), 0u);
  EXPECT_EQ(load_npy_f32(dir_.path() / "missing.npy").error().rfind("reading .npy file: ", 0), 0u);
}

TEST_F(NpyTest, SavingIntoAMissingFolderSaysSo) {
  const std::vector<float> values{1, 2};
  auto saved = save_npy_f32(dir_.path() / "no" / "such" / "voice.npy", values);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("creating .npy file: ", 0), 0u) << saved.error();
}

}  // namespace
}  // namespace quil::nc
