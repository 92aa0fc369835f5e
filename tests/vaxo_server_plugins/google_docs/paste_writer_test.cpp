// The paste writer: where an index lies in the destination body, the seams of a pasted list,
// a list group the seams empty, and the footnote ids of a batch's replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy_fake_docs.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_docs::CopyFakeDocs;
using vaxo_test::google_docs::describe_all;
using vaxo_test::google_docs::DocBody;
using vaxo_test::google_docs::run;
using Strings = std::vector<std::string>;
namespace copy = vaxo_server_plugins::google_docs::helper::copy_content;
using copy::PasteLocationCategory;

// A section break [0,1) and "Hello\n" [1,7).
Json destination_body() { return DocBody().paragraph({run("Hello\n")}).document()["body"]; }

// Each index is judged against half-open element ranges, here [0,1) and [1,6). 5 is the last index
// of the second element, just before its newline, so it appends; 1 starts that element and 6 ends
// the body, so both count as a new paragraph; 2 and 4 lie inside. 0 is both the start and the last
// index of the first element, and the append rule wins there.
TEST(GoogleDocsPasteWriterTest, PasteLocationCategories) {
  // The first element carries no startIndex, as the Docs API leaves out a start of zero, so the
  // lookup must work without that key.
  const Json body = {{"content", Json::array({{{"endIndex", 1}}, {{"startIndex", 1}, {"endIndex", 6}}})}};
  const struct {
    std::int64_t index;
    PasteLocationCategory category;
  } cases[] = {
      {0, PasteLocationCategory::APPEND_PARAGRAPH}, {1, PasteLocationCategory::NEW_PARAGRAPH},
      {2, PasteLocationCategory::INSIDE_PARAGRAPH}, {4, PasteLocationCategory::INSIDE_PARAGRAPH},
      {5, PasteLocationCategory::APPEND_PARAGRAPH}, {6, PasteLocationCategory::NEW_PARAGRAPH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy::get_paste_location_category(body, c.index), c.category) << c.index;
  }
  // 7 is one past the highest index accepted, 6. A body without any content list gets the same
  // ValueError instead of a JSON exception.
  for (const Json& refused : {body, Json::object()}) {
    try {
      copy::get_paste_location_category(refused, 7);
      ADD_FAILURE() << "no error";
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid paste location: 7. Document index out of range.");
    }
  }
  // The text differs from the enumerator's name, so a rename of one must not be carried over to
  // the other.
  EXPECT_EQ(copy::to_string(PasteLocationCategory::NEW_PARAGRAPH), "outside_paragraph");
}

TEST(GoogleDocsPasteWriterTest, FootnoteIdsInReplyOrder) {
  // Replies without createFootnote are skipped, and other keys beside it do not matter; the ids
  // keep the order of the replies.
  const Json replies = Json::array({Json::object(),
                                    {{"createFootnote", {{"footnoteId", "f1"}}}},
                                    {{"insertText", Json::object()}},
                                    {{"createFootnote", {{"footnoteId", "f2"}}}, {"other", 1}}});
  EXPECT_EQ(copy::get_footnote_id_replies(replies), (Strings{"f1", "f2"}));
  EXPECT_TRUE(copy::get_footnote_id_replies(Json::array()).empty());
  // A createFootnote reply that lacks its id throws instead of being skipped, since a silent gap
  // would shift the later ids by one place.
  EXPECT_THROW(copy::get_footnote_id_replies(Json::array({{{"createFootnote", Json::object()}}})), Json::out_of_range);
}

// A three-item list "one", "two", "three" [1,15), copied up to inside "three" ("thr").
copy::StructuralElementList three_items_cut() {
  // The items lie at [1,5), [5,9) and [9,15). The exclusive end 12 cuts the last one to "thr",
  // which has no newline of its own, so 4 + 4 + 3 = 11 characters are copied.
  const Json source = DocBody()
                          .paragraph({run("one\n")}, {{"alignment", "CENTER"}}, "L1")
                          .paragraph({run("two\n")}, {{"alignment", "CENTER"}}, "L1")
                          .paragraph({run("three\n")}, {{"alignment", "CENTER"}}, "L1")
                          .document();
  return copy::DocumentCopyReader().read(source, copy::CopyIndex(1, 12)).first;
}

TEST(GoogleDocsPasteWriterTest, SeamsOfAPastedList) {
  // "Hello\n" fills [1,7), so the three indexes are inside it, before its newline and after it.
  // Text that merges with a neighbouring line leaves the list. At 3, "one" joins "He" and "thr"
  // joins "llo", which leaves bullets on [7,11) only; at 6, "thr" takes over the old newline and
  // stays an item.
  const struct {
    const char* name;
    std::int64_t index;
    Strings requests;
  } cases[] = {
      {"inside a paragraph: the first and the cut last item leave the list",
       3,
       {R"(insertText@3 "one\n")", R"(insertText@7 "two\n")", "createParagraphBullets[7,11) BULLET_DISC_CIRCLE_SQUARE",
        "updateParagraphStyle[7,11) alignment,namedStyleType", R"(insertText@11 "thr")"}},
      {"before a newline: the first item leaves the list, the cut last stays",
       6,
       {R"(insertText@6 "one\n")", R"(insertText@10 "two\n")", R"(insertText@14 "thr")",
        "createParagraphBullets[10,17) BULLET_DISC_CIRCLE_SQUARE", "updateParagraphStyle[10,14) alignment,namedStyleType",
        "updateParagraphStyle[14,17) alignment,namedStyleType"}},
      {"at a new paragraph: the first item stays, the cut last leaves",
       7,
       {R"(insertText@7 "one\n")", R"(insertText@11 "two\n")", "createParagraphBullets[7,15) BULLET_DISC_CIRCLE_SQUARE",
        "updateParagraphStyle[7,11) alignment,namedStyleType", "updateParagraphStyle[11,15) alignment,namedStyleType",
        R"(insertText@15 "thr")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyFakeDocs docs;
    // The elements are built anew for each case, so nothing that one paste does to them can reach
    // the next.
    auto elements = three_items_cut();
    const auto [start, end] = copy::DocumentPasteWriter(docs.service()).execute("dst", destination_body(), c.index, elements);
    EXPECT_EQ(start, c.index);
    // The returned range covers the 11 inserted characters; bullets and styles add nothing to it.
    EXPECT_EQ(end, c.index + 11);
    ASSERT_EQ(docs.batches().size(), 1u);
    EXPECT_EQ(describe_all(docs.batch_requests(0)), c.requests);
  }
}

// Part of one list item pasted into a paragraph: its group is emptied by the first seam and
// dropped (at a new paragraph, the last seam empties it); no bullet request over an empty
// range (which Docs refuses) goes out.
TEST(GoogleDocsPasteWriterTest, PartOfOneListItemIntoAParagraph) {
  // "two\n" lies at [5,9), so the copy of [6,8) is "wo", without either end of the item. The three
  // destinations are the same kinds of place as in the test above.
  const Json source = DocBody().paragraph({run("one\n")}, {}, "L1").paragraph({run("two\n")}, {}, "L1").document();
  for (std::int64_t at : {3, 6, 7}) {
    SCOPED_TRACE(at);
    CopyFakeDocs docs;
    auto elements = copy::DocumentCopyReader().read(source, copy::CopyIndex(6, 8)).first;
    const auto [start, end] = copy::DocumentPasteWriter(docs.service()).execute("dst", destination_body(), at, elements);
    EXPECT_EQ(end - start, 2);
    EXPECT_EQ(describe_all(docs.batch_requests(0)), (Strings{"insertText@" + std::to_string(at) + R"( "wo")"}));
  }
}

TEST(GoogleDocsPasteWriterTest, EmptyListStillSendsOneBatch) {
  CopyFakeDocs docs;
  copy::StructuralElementList none;
  // With nothing to insert, the returned range is empty and starts and ends at the paste index.
  EXPECT_EQ(copy::DocumentPasteWriter(docs.service()).execute("dst", destination_body(), 4, none),
            (std::pair<std::int64_t, std::int64_t>(4, 4)));
  ASSERT_EQ(docs.batches().size(), 1u);
  EXPECT_EQ(docs.batch_requests(0), Json::array());
}

}  // namespace
