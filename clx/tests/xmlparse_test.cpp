// XML reader: tree building, merging, errors, hostile input, searches and the writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clx/xmlparse.h"

namespace {

// Parses text as a file with `reader` (a reader of its own when null); *error receives the
// message (empty when none).
XML_Datum* parse(const std::string& text, XML_Datum* root = nullptr, std::string* error = nullptr,
                 XML_Reader* reader = nullptr) {
    // A temporary file lets tests feed strings to a reader that takes a FILE*. If it can't be
    // created, the result is null and *error is left untouched.
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    // Switching a stream from writing to reading needs a reposition, and without it the reader
    // would not start at the first byte.
    std::rewind(f);
    XML_Reader own;
    // With its own reader only the tree and the copied message outlive this call, so a test that
    // queries the reader afterwards must pass one in.
    XML_Reader& r = reader ? *reader : own;
    XML_Datum* tree = r.Parse(f, root);
    std::fclose(f);
    if (error) *error = r.Error();
    return tree;
}

// Lists the tags of a sibling run from n onwards, without descending into children. A null n gives
// an empty list, so childless elements compare equal to {}.
std::vector<std::string> tags(XML_Datum* n) {
    std::vector<std::string> out;
    // A std::string can't be built from a null pointer, hence the placeholder for a missing tag.
    for (; n; n = n->next) out.push_back(n->tag ? n->tag : "(null)");
    return out;
}

// Owns one tree and frees it on every way out of a test, including an early return from a failed
// ASSERT. A copy would free the same tree twice, so keep one Doc per tree.
struct Doc {
    XML_Datum* root = nullptr;
    // The root is still null when a parse failed, so XML_Delete has to accept null.
    ~Doc() { XML_Delete(root); }
};

TEST(XmlParse, DeclarationDoctypeAndOneElement) {
    Doc d;
    std::string err;
    // The declaration and the DOCTYPE leave no nodes behind, so the tree starts directly at <a>,
    // with neither parent nor sibling.
    d.root =
        parse("<?xml version=\"1.0\"?>\n<!DOCTYPE tarnperip>\n<a kind=\"core\">  text here  </a>\n", nullptr, &err);
    ASSERT_NE(d.root, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_STREQ(d.root->tag, "a");
    EXPECT_EQ(d.root->parent, nullptr);
    EXPECT_EQ(d.root->next, nullptr);
    EXPECT_STREQ(d.root->value, "text here  ");  // leading blanks dropped, trailing kept
    ASSERT_NE(d.root->attributes, nullptr);
    EXPECT_STREQ(d.root->attributes->tag, "kind");
    EXPECT_STREQ(d.root->attributes->value, "core");
    EXPECT_EQ(d.root->attributes->parent, d.root);
}

// Shows what becomes the value of an element: blanks between children give none, text after a
// child replaces earlier text ("first" gives way to "second"), a comment only interrupts the text
// around it, and entities stay undecoded.
TEST(XmlParse, ContentRules) {
    struct Case {
        const char* input;
        const char* value;  // of the document element (null: none)
        std::vector<std::string> children;
    };
    const Case cases[] = {
        {"<a>\n  <b/>\n  <c></c>\n</a>", nullptr, {"b", "c"}},
        {"<a>first<b/>second</a>", "second", {"b"}},
        {"<a><![CDATA[x < y <!-- not a comment -->]]></a>", "x < y <!-- not a comment -->", {}},
        {"<a>one <!-- gone --> two</a>", "one  two", {}},
        {"<a><!-- c --><b/><!-- d --></a>", nullptr, {"b"}},
        {"<a>&amp;&lt;</a>", "&amp;&lt;", {}},
        {"<a><b></></a>", nullptr, {"b"}},  // an empty end tag closes any element
        {"<a>x</a\r>", "x", {}},
    };
    for (const Case& c : cases) {
        // A fresh Doc per case frees each tree before the next one is parsed.
        Doc d;
        std::string err;
        d.root = parse(c.input, nullptr, &err);
        ASSERT_NE(d.root, nullptr) << c.input << err;
        if (c.value)
            EXPECT_STREQ(d.root->value, c.value) << c.input;
        else
            EXPECT_EQ(d.root->value, nullptr) << c.input;
        // Checks the order of the children as well as their number, since tags() follows the next
        // links.
        EXPECT_EQ(tags(d.root->children), c.children) << c.input;
        for (XML_Datum* ch = d.root->children; ch; ch = ch->next) EXPECT_EQ(ch->parent, d.root);
    }
}

TEST(XmlParse, Attributes) {
    Doc d;
    d.root = parse("<a q=\"two words / > inside\" u=plain/ w='x' e=></a>");
    // u's unquoted value ends at '/', which then must close the tag: error.
    EXPECT_EQ(d.root, nullptr);

    // Only double quotes delimit a value, so the blanks, '/' and '>' inside q survive while the
    // single quotes stay part of w. Blanks around '=' are skipped, as z shows.
    d.root = parse("<a q=\"two words / > inside\" u=plain w='x' z = \"\"><b k=v/></a>");
    ASSERT_NE(d.root, nullptr);
    std::vector<std::pair<std::string, std::string>> got;
    // Building the pair needs a non-null value, so the empty z="" must be stored as an empty
    // string and not as null.
    for (XML_Datum* at = d.root->attributes; at; at = at->next) got.emplace_back(at->tag, at->value);
    std::vector<std::pair<std::string, std::string>> want = {
        {"q", "two words / > inside"}, {"u", "plain"}, {"w", "'x'"}, {"z", ""}};
    EXPECT_EQ(got, want);
    ASSERT_NE(d.root->children, nullptr);
    // The unquoted v stops at '/', which here is followed by '>' and so closes the element
    // properly.
    EXPECT_STREQ(d.root->children->attributes->value, "v");
}

// Positions count from 1 and include blanks and newlines: in "  <a/>\n  y" two blanks, four tag
// characters, a newline and two more blanks put y at 10. A mismatched end tag is reported at its
// closing '>', so "<a></b>" gives 7.
TEST(XmlParse, ErrorMessagesCarryTheCharacterPosition) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"x", " Expected '<' but got 'x' at character 1\n"},
        {"  <a/>\n  y", " Expected '<' but got 'y' at character 10\n"},
        {"<a b c=1>", " Missing '=' in tag=value with tag \"b\" at character 6\n"},
        {"<a/x>", " Expected /> but got /x at character 4\n"},
        {"<a b=1/x>", " Expected /> but got /x at character 8\n"},
        {"<a></b>", " Expected </a> but got </b> at character 7\n"},
        {"<a><b></a></b>", " Expected </b> but got </a> at character 10\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        XML_Datum* r = parse(c.input, nullptr, &err);
        EXPECT_EQ(r, nullptr) << c.input;
        EXPECT_EQ(err, c.message) << c.input;
    }
}

// When the top-level tag equals the root's, the new attributes and children are appended to the
// root. Inner elements are not merged, so both <proc> remain. A top-level element with another
// tag, such as <extra/>, becomes a child of the root.
TEST(XmlParse, TwoFilesWithTheSameTopLevelTagMergeInFileOrder) {
    Doc d;
    d.root = parse("<board name=\"b1\"><proc>p1</proc><mem/></board>");
    ASSERT_NE(d.root, nullptr);
    XML_Datum* r = parse("<!-- second file -->\n<board rev=\"2\"><proc>p2</proc></board>\n<extra/>", d.root);
    // A merge hands back the root it was given, so the result must not be stored in a second Doc.
    ASSERT_EQ(r, d.root);
    EXPECT_EQ(tags(d.root->attributes), (std::vector<std::string>{"name", "rev"}));
    EXPECT_EQ(tags(d.root->children), (std::vector<std::string>{"proc", "mem", "proc", "extra"}));
    EXPECT_STREQ(d.root->children->value, "p1");
    EXPECT_STREQ(d.root->children->next->next->value, "p2");
    for (XML_Datum* ch = d.root->children; ch; ch = ch->next) EXPECT_EQ(ch->parent, d.root);
    // The tag must match exactly for a merge.
    ASSERT_EQ(parse("<Board/>", d.root), d.root);
    EXPECT_EQ(tags(d.root->children).back(), "Board");
}

// Each parsed element knows the line of its file it starts on; lines are counted through comments,
// text and multi-line start tags, afresh in each file of a merge; attributes have none.
TEST(XmlParse, ElementsKnowTheLineTheyStartOn) {
    Doc d;
    d.root = parse("<top>\n<!-- a\ncomment -->\n  <one\n    kind=\"x\">text\nmore</one><two/>\n\n<three/></top>\n");
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(d.root->line, 1u);
    std::vector<unsigned> lines;
    for (XML_Datum* c = d.root->children; c; c = c->next) lines.push_back(c->line);
    EXPECT_EQ(lines, (std::vector<unsigned>{4, 6, 8}));
    EXPECT_EQ(d.root->children->attributes->line, 0u);
    ASSERT_EQ(parse("\n\n<top><four/></top>", d.root), d.root);
    EXPECT_EQ(d.root->children->next->next->next->line, 3u);
    // A node made by hand has no file position, so its line is 0, as for attributes.
    EXPECT_EQ(XML_AddMember(d.root, "made")->line, 0u);
}

TEST(XmlParse, ErrorWithGivenRootKeepsWhatWasAdded) {
    Doc d;
    d.root = parse("<top/>");
    ASSERT_NE(d.root, nullptr);
    std::string err;
    // The null result signals the error only; the caller's root stays valid and owned by the Doc,
    // so assigning this result to d.root would lose the tree. Position 25 is the '>' of </wrong>:
    // 5 + 7 + 5 + 8 characters.
    EXPECT_EQ(parse("<top><kept/><bad></wrong></top>", d.root, &err), nullptr);
    EXPECT_EQ(err, " Expected </bad> but got </wrong> at character 25\n");
    // <bad> was linked into the tree before its end tag was read, so it stays there beside <kept>.
    EXPECT_EQ(tags(d.root->children), (std::vector<std::string>{"kept", "bad"}));
}

// Without a given root the top-level elements come back as one sibling run with no parent. Input
// with no element gives null and an empty message, so null alone doesn't mean an error.
TEST(XmlParse, SeveralTopLevelElementsWithoutRoot) {
    Doc d;
    d.root = parse("<a/><b/>");
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(tags(d.root), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.root->next->parent, nullptr);
    // The preset text shows up if parse() returns early without having filled in the message.
    std::string err = "unset";
    EXPECT_EQ(parse("<!-- nothing -->  ", nullptr, &err), nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(parse("", nullptr, &err), nullptr);
    EXPECT_EQ(err, "");
}

TEST(XmlParse, TruncatedFilesEndQuietly) {
    // The end of the file inside a tag, a comment or a section is no error; nothing may be
    // read past the end of the buffer (the reader's buffer ends with the data, so ASan
    // catches any read beyond it).
    const char* inputs[] = {
        "<!-",       "<!",
        "<",         "<a",
        "<a ",       "<a b",
        "<a b=",     "<a b=\"x",
        "<a/",       "<a>",
        "<a>text",   "<a><!-- c",
        "<a><!-",    "<a><![CDATA[x",
        "<a><![CDA", "<a></a",
        "<a></",     "<a><",
        "<?xml",     "<a>\"unterminated",
    };
    for (const char* in : inputs) {
        std::string err;
        XML_Datum* r = parse(in, nullptr, &err);
        EXPECT_EQ(err, "") << in;
        // Inputs cut off after an element has begun can leave a partial tree, which the caller
        // still has to free.
        XML_Delete(r);
    }
    Doc d;
    d.root = parse("<a b=\"x");
    ASSERT_NE(d.root, nullptr);
    // An attribute value cut off before its closing quote keeps the characters read so far.
    EXPECT_STREQ(d.root->attributes->value, "x");
}

// A text that ends quietly inside an element says so afterwards, naming the innermost element
// left open; a complete one, or one that ends outside every element, does not.
TEST(XmlParse, ATruncationIsToldAfterTheParse) {
    struct Case {
        const char* text;
        const char* truncation;
    };
    const Case cases[] = {
        {"<a></a>", ""},
        {"<a/><b x=\"1\"/>", ""},
        {"<a><b/></a><!-- after", ""},
        {"<a>", "The file ends inside <a>"},
        {"<a><b>text", "The file ends inside <b>"},
        {"<a><b></b>", "The file ends inside <a>"},
        {"<a><b/", "The file ends inside <b>"},
        {"<a></a", "The file ends inside <a>"},
        {"<a><!-- c", "The file ends inside <a>"},
    };
    // Declared outside the loop because Truncation() is asked after parse() has returned, and to
    // show that one reader can serve several files.
    XML_Reader reader;
    for (const Case& c : cases) {
        std::string err;
        XML_Datum* r = parse(c.text, nullptr, &err, &reader);
        EXPECT_EQ(err, "") << c.text;
        EXPECT_STREQ(reader.Truncation(), c.truncation) << c.text;
        XML_Delete(r);
    }
    // A merge into a given root is told the same way.
    Doc d;
    d.root = parse("<x><a/></x>", nullptr, nullptr, &reader);
    ASSERT_NE(d.root, nullptr);
    // Being cut short doesn't make a merge fail: the result is non-null, and only Truncation()
    // tells the difference.
    EXPECT_NE(parse("<x><b>", d.root, nullptr, &reader), nullptr);
    EXPECT_STREQ(reader.Truncation(), "The file ends inside <b>");
}

TEST(XmlParse, NestingDepthIsBounded) {
    // Builds depth elements, each inside the one before, with all their end tags.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    Doc ok;
    ok.root = parse(nested(XML_MaxDepth));
    ASSERT_NE(ok.root, nullptr);
    int depth = 0;
    // Following the first child from the root counts one node per level, as each element has a
    // single child.
    for (XML_Datum* n = ok.root; n; n = n->children) ++depth;
    EXPECT_EQ(depth, XML_MaxDepth);

    std::string err;
    EXPECT_EQ(parse(nested(XML_MaxDepth + 1), nullptr, &err), nullptr);
    // The 256 allowed start tags take 3 characters each, 768 in all, so the '<' of the 257th is
    // character 769.
    EXPECT_EQ(err, " Elements nested deeper than 256 levels at character 769\n");

    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // Here no end tag ever comes, so the limit has to act on the way down, while elements are
    // being opened.
    EXPECT_EQ(parse(deep, nullptr, &err), nullptr);
    EXPECT_NE(err.find("nested deeper than 256 levels"), std::string::npos);

    // A deep tree built by hand is freed without recursion.
    XML_Datum* top = XML_New();
    XML_Datum* n = top;
    // XML_AddMember returns the new child, so each round goes one level deeper. The depth limit of
    // the reader doesn't apply to trees built this way.
    for (int i = 0; i < 100000; ++i) n = XML_AddMember(n, "d");
    XML_Delete(top);
}

TEST(XmlTree, BuildAndDeleteSiblingRun) {
    XML_Datum* top = XML_New();
    EXPECT_STREQ(top->tag, "xml");
    XML_Datum* a = XML_AddMember(top, "a");
    XML_Datum* b = XML_AddMember(top, "b");
    XML_AddMember(b, "inner");
    XML_AddAttribute(a, "k", "v");
    XML_AddValue(a, "one");
    XML_AddValue(a, "two");
    // A second XML_AddValue replaces the first value instead of appending to it.
    EXPECT_STREQ(a->value, "two");
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->parent, top);
    // Unlinking the first child and deleting it frees its later siblings too.
    top->children = nullptr;
    // This also frees b and its child, so neither a nor b may be used from here on. Had top still
    // pointed to a, deleting top would free them a second time.
    XML_Delete(a);
    EXPECT_EQ(top->children, nullptr);
    XML_Delete(top);
}

// Gives each search test a fresh tree whose top-level run is reg, Reg, reg, group, late. The tags
// differing only in case tell exact searches from the CI ones.
class XmlSearch : public ::testing::Test {
protected:
    void SetUp() override {
        d.root = parse(
            "<top>"
            "<reg name=\"r1*\">A</reg><Reg name=\"r2\">B\r\n</Reg><reg>*</reg>"
            "<group><item>x</item><leaf/></group>"
            "<late>z</late>"
            "</top>");
        ASSERT_NE(d.root, nullptr);
        first = d.root->children;
    }
    Doc d;
    // Borrowed from d, which owns the node; it stays valid only as long as that tree.
    XML_Datum* first = nullptr;
};

TEST_F(XmlSearch, SiblingsAndValues) {
    // The search includes the node it starts from, and the exact form then steps over <Reg> when
    // started there.
    EXPECT_EQ(XML_SearchSiblings(first, "reg"), first);
    EXPECT_EQ(XML_SearchSiblings(first->next, "reg"), first->next->next);
    EXPECT_EQ(XML_CISearchSiblings(first->next, "REG"), first->next);
    EXPECT_EQ(XML_SearchSiblings(first, "none"), nullptr);
    EXPECT_EQ(XML_SearchSiblingsValue(first, "Reg", "B"), first->next);  // CR LF ends the value
    // The exact form compares both tag and value by case: the only "B" belongs to <Reg>, so
    // neither part fits.
    EXPECT_EQ(XML_SearchSiblingsValue(first, "reg", "b"), nullptr);
    EXPECT_EQ(XML_CISearchSiblingsValue(first, "REG", "b"), first->next);
    // <top> has no attributes, so this passes a null list as well as a null value and must simply
    // find nothing.
    EXPECT_EQ(XML_SearchSiblingsValue(d.root->attributes, "x", nullptr), nullptr);
    // The lookup functions return the value of the first match rather than its node, and null when
    // no tag fits.
    EXPECT_STREQ(XML_LookupTag(first, "late"), "z");
    EXPECT_EQ(XML_LookupTag(first, "LATE"), nullptr);
    EXPECT_STREQ(XML_CILookupTag(first, "LATE"), "z");
    EXPECT_EQ(XML_LookupTag(first, "absent"), nullptr);
}

TEST_F(XmlSearch, WildValues) {
    // The '*' stands in the tree's value, not in the text searched for. It also matches nothing at
    // all, so "r1" fits "r1*", while "r" falls short of the fixed part.
    XML_Datum* names = first->attributes;  // name="r1*"
    struct Case {
        const char* text;
        bool match;
    };
    for (const Case& c : {Case{"r1", true}, Case{"r1p2", true}, Case{"r2", false}, Case{"r", false}})
        EXPECT_EQ(XML_SearchSiblingsWildValue(names, "name", c.text) == names, c.match) << c.text;
    XML_Datum* star = first->next->next;  // <reg>*</reg>
    EXPECT_EQ(XML_SearchSiblingsWildValue(star, "reg", "anything"), star);
    // The first <reg> holds "A" and <Reg> differs in case, so the search goes on to the <reg>
    // holding "*". With "A" the earlier exact match wins, as order decides.
    EXPECT_EQ(XML_SearchSiblingsWildValue(first, "reg", "zzz"), star);
    EXPECT_EQ(XML_SearchSiblingsWildValue(first, "reg", "A"), first);
}

TEST_F(XmlSearch, SiblingsAndParents) {
    XML_Datum* group = XML_SearchSiblings(first, "group");
    ASSERT_NE(group, nullptr);
    XML_Datum* item = group->children;
    EXPECT_EQ(XML_SearchSiblingsAndParents(item, "leaf"), item->next);
    EXPECT_EQ(XML_SearchSiblingsAndParents(item, "item"), item);  // the parent's children
    // Nothing inside <group> is called late, so the search climbs one level and looks among the
    // children of <top>.
    EXPECT_EQ(XML_SearchSiblingsAndParents(item, "late"), group->next);
    // <reg> comes before <group>, so the higher level is searched from its first child and not
    // from the parent onwards.
    EXPECT_EQ(XML_SearchSiblingsAndParents(item, "reg"), first);
    EXPECT_EQ(XML_CISearchSiblingsAndParents(item, "LATE"), group->next);
    // The root has no parent whose children could be searched, so its own tag is never found.
    EXPECT_EQ(XML_SearchSiblingsAndParents(item, "top"), nullptr);
    EXPECT_EQ(XML_SearchSiblingsAndParents(nullptr, "x"), nullptr);
}

// Callback for XML_EnumerateSiblings; ctx must point to a vector of strings, which receives a copy
// of each tag.
int collect(void* ctx, XML_Datum*, const char* tag, const char*) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(tag);
    return 1;  // ignored
}

TEST_F(XmlSearch, Enumerate) {
    std::vector<std::string> seen;
    // Enumeration starts at the given node, so the first <reg> is missing from the list. The
    // nonzero result of collect neither stops it nor reaches the return value.
    EXPECT_EQ(XML_EnumerateSiblings(first->next, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"Reg", "reg", "group", "late"}));
}

// The writer puts a newline before each element and none at the end, indents children by 3 more
// than their parent, and writes an empty element as a start and end tag. Siblings of the given
// node, here <ignored>, are left out.
TEST(XmlWriter, WritesIndentedElements) {
    Doc d;
    d.root = parse("<a k=\"v\" m=\"w\">t<b>u</b><c/></a><ignored/>");
    ASSERT_NE(d.root, nullptr);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    XML_WriteTo(d.root, out, 2);
    // The memory stream's buffer and length are final only after the close, so it must come before
    // buf is read. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "\n  <a k=\"v\" m=\"w\">t\n     <b>u</b>\n     <c></c>\n  </a>");
    std::free(buf);

    out = open_memstream(&buf, &len);
    // Starts at <b>, whose sibling <c> must not appear in the output.
    XML_WriteTo(d.root->children, out, 100);  // indent is cut to 45
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "\n" + std::string(45, ' ') + "<b>u</b>");
    std::free(buf);
}

TEST(XmlParse, CorpusFilesParse) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    // The environment variable names the source root; otherwise the data directory is taken to lie
    // beside this source file, found by cutting its path at the last '/'.
    std::string dataDir = src ? std::string(src) + "/clx/tests/data/"
                              : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/data/";
    Doc d;
    for (const char* name : {"board.xml", "processor.xml", "peripherals.xml"}) {
        std::string path = dataDir + name;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        XML_Reader reader;
        // d.root is null for the first file, which creates the tree; the later files are merged
        // into it.
        XML_Datum* r = reader.Parse(f, d.root);
        std::fclose(f);
        ASSERT_NE(r, nullptr) << path << reader.Error();
        // Only the first result is taken over, since a merge returns the root that d already owns.
        if (!d.root) d.root = r;
    }
    EXPECT_STREQ(d.root->tag, "tarnperip");
    // These searches see direct children only, so they also show that the files were merged at the
    // top level and not nested under the root.
    EXPECT_NE(XML_SearchSiblings(d.root->children, "board"), nullptr);
    EXPECT_NE(XML_SearchSiblings(d.root->children, "processor"), nullptr);
    EXPECT_NE(XML_SearchSiblings(d.root->children, "peripheral"), nullptr);
}

}  // namespace
