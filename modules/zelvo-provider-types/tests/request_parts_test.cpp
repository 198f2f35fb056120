/*
 * Checks the JSON blocks built for images and documents in both provider shapes, the signature
 * test on raw bytes, and the loading of image files from disk. The shape tests mostly compare
 * dumped text, so member order matters as well as content. The file tests write real files into a
 * temporary directory and reduce the outcome to one string through message_of. Loading combines
 * two separate rules: the extension gives the mime type, and the leading bytes decide whether the
 * content is accepted.
 */
#include "zelvo-provider-types/formats/request_parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"
#include "zelvo-common/base64.hpp"

namespace zelvo_provider_types {
namespace {

using Json = nlohmann::ordered_json;

TEST(RequestParts, ImagesAndDocumentsInBothShapes) {
  const mcp::ImageContent image{"QUJD", "image/png", std::nullopt, std::nullopt};
  EXPECT_EQ(image_content_to_json(image, ImageFormat::OpenAi).dump(),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})");
  EXPECT_EQ(image_content_to_json(image, ImageFormat::Anthropic).dump(),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}})");
  // An empty mime type is passed on as it is, giving "data:;base64,"; no default type is filled
  // in.
  const mcp::ImageContent untyped{"QUJD", "", std::nullopt, std::nullopt};
  EXPECT_EQ(image_content_to_json(untyped, ImageFormat::OpenAi)["image_url"]["url"], "data:;base64,QUJD");

  // Without a name the OpenAi shape falls back to "document.pdf", while the Anthropic shape leaves
  // the title out.
  const DocumentContent unnamed{"UERG", "application/pdf", std::nullopt};
  EXPECT_EQ(document_content_to_json(unnamed, ImageFormat::OpenAi).dump(),
            R"({"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,UERG"}})");
  EXPECT_EQ(document_content_to_json(unnamed, ImageFormat::Anthropic).dump(),
            R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"UERG"}})");
  // An empty name still counts as a name: it is sent as "" in both shapes and does not trigger the
  // fallback.
  const DocumentContent empty_name{"UERG", "application/pdf", std::string()};
  EXPECT_EQ(document_content_to_json(empty_name, ImageFormat::OpenAi)["file"]["filename"], "");
  EXPECT_EQ(document_content_to_json(empty_name, ImageFormat::Anthropic)["title"], "");
}

TEST(RequestParts, SignaturesNeedFourBytes) {
  EXPECT_TRUE(has_image_signature("\xFF\xD8\xFF\xE0"));
  EXPECT_TRUE(has_image_signature("\x89PNG\r\n"));
  EXPECT_TRUE(has_image_signature("GIF89a"));
  // The right first three bytes are not enough; the input is one byte short of the minimum.
  EXPECT_FALSE(has_image_signature("\xFF\xD8\xFF"));
  EXPECT_FALSE(has_image_signature("BM\x00\x00"));
}

class LoadImageFile : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    // Binary mode keeps the bytes free of line-end translation. The temporary stream closes at the
    // end of this statement, so the file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Turns the outcome into one string for the tables. The two bracketed texts cannot equal an
  // expected message, so a load that succeeds or fails in another way shows up as a mismatch.
  static std::string message_of(const std::expected<mcp::ImageContent, ProviderError>& loaded) {
    if (loaded) return "<loaded>";
    const auto* failed = std::get_if<ProviderError::RequestFailed>(&loaded.error().value());
    return failed ? failed->message : "<another kind>";
  }
  zelvo_testing::TempDir dir;
};

TEST_F(LoadImageFile, TheExtensionNamesTheTypeAndTheBytesMustBeAPicture) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1020, 'x');
  // The upper-case extension is recognised just like "jpg".
  const auto loaded = load_image_file(file("photo.JPG", jpeg));
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(loaded->mime_type, "image/jpeg");
  EXPECT_EQ(loaded->data, zelvo_common::base64_encode(jpeg));
  // The signature need not match the extension.
  EXPECT_EQ(load_image_file(file("gif-inside.png", "GIF89a..."))->mime_type, "image/png");

  // The GIF and WebP names are refused although the bytes are a valid JPEG start, so the extension
  // alone can rule a file out. A file called ".png" has no extension by the rules of
  // std::filesystem: the leading dot is part of its name.
  const struct {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"photo.gif", jpeg, "Unsupported image format"},
      {"photo.webp", jpeg, "Unsupported image format"},
      {"noextension", jpeg, "Unknown image format"},
      {".png", jpeg, "Unknown image format"},
      {"short.png", "\xFF\xD8\xFF", "File is not a valid image"},
      {"text.png", "not a picture", "File is not a valid image"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(load_image_file(file(c.name, c.bytes))), c.message) << c.name;
  // The expected reason is taken from the standard error code, so it follows the wording of the
  // platform.
  EXPECT_EQ(message_of(load_image_file((dir.path() / "none.png").string())),
            "Failed to read image file: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(LoadImageFile, TwentyMebibytesIsTheLimit) {
  std::string png = "\x89PNG";
  // Pads the signature with zeros to exactly the limit, which is still accepted; one more byte is
  // refused. It loads because nothing beyond the signature has to be real image data.
  png.resize(kImageFileLimit, '\0');
  EXPECT_TRUE(load_image_file(file("exact.png", png)));
  png.push_back('\0');
  EXPECT_EQ(message_of(load_image_file(file("over.png", png))), "Image file exceeds the 20 MiB limit");
}

}  // namespace
}  // namespace zelvo_provider_types
