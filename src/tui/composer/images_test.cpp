/*
 * Tests images from the pasted path or clipboard to the parts of a sent prompt. The path check and
 * the splitting of a prompt are run as tables of cases; the rest goes through a model whose
 * clipboard is a fake that holds a chosen image and counts its reads. Commands are run in place
 * and their messages handed straight back to the model, so no background work takes part.
 */
#include "tui/composer/images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/clipboard.h"
#include "tests/support/temp_home.h"
#include "tui/composer/images.h"
#include "tui/model/messages.h"
#include "tui/screen/test_keys.h"
#include "tui/turn/turn_testing.h"

namespace lumect::tui {
namespace {

TEST(ImagesTest, ImageFilePaths) {
  testsupport::TempHome home;
  const std::string d = home.WorkDir();
  // The content is a plain "x" throughout: the check goes by name and kind of file and does not
  // look at the bytes.
  for (const char* f : {"/a.png", "/B.PNG", "/c.JpEg", "/x.svg", "/noext", "/.heic"}) {
    ASSERT_TRUE(base::WriteFile(d + f, "x"));
  }
  // A folder with an image extension must be refused, and a file inside one must not inherit the
  // extension.
  std::filesystem::create_directories(d + "/folder.png");
  std::filesystem::create_directories(d + "/dir.png");
  ASSERT_TRUE(base::WriteFile(d + "/dir.png/plain", "x"));
  const struct {
    std::string text;
    bool image;
  } rows[] = {
      {"  " + d + "/a.png \n", true}, {d + "/B.PNG", true},
      {d + "/c.JpEg", true},          {d + "/.heic", true},
      {d + "/missing.png", false},    {d + "/folder.png", false},
      {d + "/x.svg", false},          {d + "/noext", false},
      {d + "/dir.png/plain", false},  {d + "/a.png\n" + d + "/B.PNG", false},
      {d + "/a.png\r", true},
  };
  for (const auto& row : rows) {
    auto [path, image] = isImageFilePath(row.text);
    EXPECT_EQ(image, row.image) << row.text;
    // The path is compared only for images, where it is what would be read.
    if (image) {
      EXPECT_EQ(path, std::string(base::TrimSpace(row.text)));
    }
  }
}

struct ImageComposer : ::testing::Test {
  testsupport::TempHome home;
  testing::TurnFixture f;
  std::shared_ptr<platform::FakeClipboard> clip = std::make_shared<platform::FakeClipboard>();
  ImageComposer() {
    // Put in place before a test pastes anything, so that an empty paste reads the fake and not
    // the real clipboard.
    f.m.screen.clipboard = clip;
    f.m.viewport.SetWidth(80);
    f.m.viewport.SetHeight(20);
    f.m.composer.input.SetWidth(60);
    f.m.composer.input.Focus();
  }
  // A pasted text and, when it starts a background read, that read's answer delivered.
  void paste(const std::string& text) {
    ui::Cmd cmd = f.m.Update(ui::PasteMsg{text});
    if (cmd) f.m.Update(cmd());
  }
};

TEST_F(ImageComposer, PastedPathsBecomeNumberedAttachments) {
  const std::string png = home.WorkDir() + "/shot.png";
  const std::string jpg = home.WorkDir() + "/photo.JPG";
  ASSERT_TRUE(base::WriteFile(png, "\x89PNG data"));
  ASSERT_TRUE(base::WriteFile(jpg, "jpeg data"));
  paste(" " + png + " ");
  // Typed between the two pastes to show that a placeholder goes in at the cursor and leaves the
  // text around it alone.
  f.m.composer.input.InsertString(" and ");
  paste(jpg);
  EXPECT_EQ(f.m.composer.input.Value(), "[Image #1] and [Image #2]");
  ASSERT_EQ(f.m.composer.imageAttachments.size(), 2u);
  EXPECT_EQ(f.m.composer.imageAttachments[1].Data, "\x89PNG data");
  EXPECT_EQ(f.m.composer.imageAttachments[1].MediaType, "image/png");
  EXPECT_EQ(f.m.composer.imageAttachments[2].MediaType, "image/jpeg");

  // A file that cannot be attached is pasted as its path; a 25 MiB one too, unread.
  const std::string big = home.WorkDir() + "/big.png";
  ASSERT_TRUE(base::WriteFile(big, ""));
  // truncate sets the length without writing the bytes, so a file above the 20 MiB limit costs
  // almost nothing to make.
  ASSERT_EQ(::truncate(big.c_str(), 25 << 20), 0);
  f.m.composer.input.SetValue("");
  ui::Msg tooLarge = readImageFileCmd(big)();
  const auto* msg = tooLarge.As<imageFileMsg>();
  ASSERT_NE(msg, nullptr);
  ASSERT_TRUE(msg->Err);
  EXPECT_EQ(msg->Err->Text(), "image too large (25 MB, max 20 MB)");
  f.m.Update(tooLarge);
  EXPECT_EQ(f.m.composer.input.Value(), big);
  f.m.composer.input.SetValue("");
  // Runs the read directly on a file that does not exist: the failing stat reports the path, which
  // is then inserted as text.
  f.m.Update(readImageFileCmd(home.WorkDir() + "/gone.png")());
  EXPECT_EQ(f.m.composer.input.Value(), home.WorkDir() + "/gone.png");
  // Still 2, because a number is taken only when an image is stored.
  EXPECT_EQ(f.m.composer.imageCount, 2);

  // Numbers are never reused, even after the attachments went with a clear.
  f.m.handleKey(testkeys::key("ctrl+c"));
  EXPECT_TRUE(f.m.composer.imageAttachments.empty());
  paste(png);
  EXPECT_EQ(f.m.composer.input.Value(), "[Image #3]");
}

TEST_F(ImageComposer, TwoEmptyPastesMakeOneClipboardRead) {
  clip->image = platform::ClipboardImage{"GIF89a", "image/gif"};
  ui::Cmd first = f.m.Update(ui::PasteMsg{""});
  ASSERT_TRUE(first);
  // The first command has not been run yet, so the pending flag alone must hold back the second
  // read.
  EXPECT_FALSE(f.m.Update(ui::PasteMsg{""})) << "a read is already under way";
  f.m.Update(first());
  EXPECT_EQ(clip->imageReads, 1);
  EXPECT_FALSE(f.m.composer.pendingClipboardImg);
  EXPECT_EQ(f.m.composer.input.Value(), "[Image #1]");
  EXPECT_EQ(f.m.composer.imageAttachments[1].MediaType, "image/gif");

  // A clipboard without an image changes nothing, and the next empty paste asks again.
  clip->image.reset();
  // This read can only start because the previous answer cleared the pending flag.
  paste("");
  EXPECT_EQ(clip->imageReads, 2);
  EXPECT_EQ(f.m.composer.input.Value(), "[Image #1]");

  // Sent at once, the prompt carries the image; the attachments go with the submission.
  f.m.handleKey(testkeys::key("enter"));
  auto calls = f.agent->CallsNamed("PromptWithParts");
  ASSERT_EQ(calls.size(), 1u);
  // The input holds nothing but "[Image #1]", so the two parts are the added line of text and the
  // image.
  EXPECT_EQ(calls[0].Parts, 2u);
  EXPECT_TRUE(f.m.composer.imageAttachments.empty());
}

TEST(ImagesTest, MultimodalParts) {
  model m;
  const std::map<int, imageAttachment> images = {{1, {"one", "image/png"}},
                                                 {2, {"two", "image/jpeg"}}};
  using P = provider::ContentPart;
  // ImageURL carries the bare Base64 text, with no "data:" prefix in front.
  const P img1 = {
      .Type = "image_base64", .ImageURL = base::Base64Encode("one"), .MediaType = "image/png"};
  const P img2 = {
      .Type = "image_base64", .ImageURL = base::Base64Encode("two"), .MediaType = "image/jpeg"};
  auto text = [](std::string t) { return P{.Type = "text", .Text = std::move(t)}; };
  // In the row with the 14-digit number, image 1 is found, the blank after it is dropped, and the
  // oversized number is cut out without an image. " [Image #] [Image #x]" has no valid placeholder
  // and stays as one text part. In the row before last's pattern, an unknown number such as 9 also
  // vanishes while the text on both sides is kept.
  const struct {
    const char* prompt;
    std::vector<P> want;
  } rows[] = {
      {"no placeholder here", {}},
      {"[Image #1]", {text("Here is the image:"), img1}},
      {"look  [Image #1] and [Image #2]", {text("look  "), img1, text(" and "), img2}},
      {"[Image #2]\n[Image #1] done\n", {img2, img1, text(" done\n")}},
      {"a [Image #9] b", {text("a "), text(" b")}},
      {"[Image #1] [Image #99999999999999] [Image #] [Image #x]",
       {img1, text(" [Image #] [Image #x]")}},
      {"[Image #7]", {text("Here is the image:")}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(m.buildMultimodalParts(row.prompt, images), row.want) << row.prompt;
  }
  // Without attachments even a well-formed placeholder yields no parts.
  EXPECT_TRUE(m.buildMultimodalParts("[Image #1]", {}).empty());
}

}  // namespace
}  // namespace lumect::tui
