// toolconf tree and typed values.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "clx/toolconf.h"

namespace {

// The home slot of a tag in a block of `size` slots, computed independently of the
// library: h = h * 29 + upper(c), first slot = (h * 29) & (size - 1).
uint32_t home_slot(const std::string& tag, uint32_t size) {
    uint32_t h = 0;
    // Unsigned arithmetic wraps at 32 bits, and the mask replaces a remainder because size is a
    // power of two. For "A" (65) in 4 slots: 65 * 29 = 1885, and 1885 & 3 = 1.
    for (unsigned char c : tag) h = h * 29u + (static_cast<uint32_t>(std::toupper(c)) & 0xFFu);
    return (h * 29u) & (size - 1);
}

// Index of a live tag's slot, or -1. The comparison is exact, unlike the library's lookups, so
// callers spell the tag in the case in which it is stored. The deleted marker is ruled out first,
// by address.
int slot_of(toolconf tc, const char* tag) {
    for (int i = 0; i < tc->size; ++i)
        if (tc->slots[i].tag && tc->slots[i].tag != ToolConf_DeletedTag && std::strcmp(tc->slots[i].tag, tag) == 0)
            return i;
    return -1;
}

// Owns a root block for the length of a test. A test that frees the block itself must set tc to
// null, or the destructor would free it a second time.
struct Tree {
    toolconf tc = ToolConf_New(-1);
    ~Tree() { ToolConf_Reset(tc); }
};

TEST(ToolConfTree, NewBlockHasSixteenSlotsAndGrowsByFour) {
    Tree t;
    ASSERT_NE(t.tc, nullptr);
    EXPECT_EQ(t.tc->size, 16);
    EXPECT_EQ(ToolConf_New(12), nullptr);  // not a power of two
    toolconf small = ToolConf_New(4);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->size, 4);
    // With 8 slots or fewer a probe sequence is one slot: two tags with one home slot grow
    // the block from 4 to 16 slots.
    std::string second;
    // "A" has home slot 1 in 4 slots. B0, B1 and B2 give 2, 3 and 0, so the search ends at B3,
    // which gives 1.
    for (int i = 0; second.empty(); ++i) {
        std::string tag = "B" + std::to_string(i);
        if (home_slot(tag, 4) == home_slot("A", 4)) second = tag;
    }
    ASSERT_NE(ToolConf_Add(small, "A=1"), nullptr);
    EXPECT_EQ(small->size, 4);
    // The single slot this tag may use is taken by "A", so the block grows although three slots
    // are free.
    ASSERT_NE(ToolConf_Add(small, (second + "=2").c_str()), nullptr);
    EXPECT_EQ(small->size, 16);
    EXPECT_STREQ(ToolConf_Lookup(small, "a"), "1");
    EXPECT_STREQ(ToolConf_Lookup(small, second.c_str()), "2");
    ToolConf_Reset(small);
}

TEST(ToolConfTree, CollidingTagsGrowSixteenToSixtyFourThenTwoFiftySix) {
    // Three tags with the same home slot modulo 8 share one two-slot probe sequence.
    std::vector<std::string> tags;
    // The remainder modulo 8 is what the colliding tags share. T0 gives 4, and the next tags that
    // do are T8 and T13.
    uint32_t want = home_slot("T0", 16) & 7;
    for (int i = 0; tags.size() < 3; ++i) {
        std::string tag = "T" + std::to_string(i);
        if ((home_slot(tag, 16) & 7) == want) tags.push_back(tag);
    }
    Tree t;
    ASSERT_NE(ToolConf_Add(t.tc, (tags[0] + "=a").c_str()), nullptr);
    ASSERT_NE(ToolConf_Add(t.tc, (tags[1] + "=b").c_str()), nullptr);
    EXPECT_EQ(t.tc->size, 16);
    // The first two tags fill both slots of the sequence, so the third forces the growth with only
    // two of 16 slots in use. The lookups that follow show that the earlier tags were placed again
    // correctly.
    ASSERT_NE(ToolConf_Add(t.tc, (tags[2] + "=c").c_str()), nullptr);
    EXPECT_EQ(t.tc->size, 64);
    EXPECT_STREQ(ToolConf_FlatLookup(t.tc, tags[0].c_str()), "a");
    EXPECT_STREQ(ToolConf_FlatLookup(t.tc, tags[1].c_str()), "b");
    EXPECT_STREQ(ToolConf_FlatLookup(t.tc, tags[2].c_str()), "c");
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 3);

    // In 64 slots the sequence has eight slots: nine tags with one home slot grow it to 256.
    std::vector<std::string> same;
    // The tags again agree modulo 8, which leaves 64 / 8 = 8 places for them. Eight additions
    // therefore fit and the ninth grows the block.
    uint32_t want64 = home_slot("U0", 64) & 7;
    for (int i = 0; same.size() < 9; ++i) {
        std::string tag = "U" + std::to_string(i);
        if ((home_slot(tag, 64) & 7) == want64) same.push_back(tag);
    }
    toolconf b = ToolConf_New(64);
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < 8; ++i) ASSERT_NE(ToolConf_Add(b, same[i].c_str()), nullptr);
    EXPECT_EQ(b->size, 64);
    ASSERT_NE(ToolConf_Add(b, same[8].c_str()), nullptr);
    EXPECT_EQ(b->size, 256);
    for (auto& s : same) EXPECT_NE(ToolConf_FlatLookup(b, s.c_str()), nullptr) << s;
    ToolConf_Reset(b);
}

// Callers may hold a child's pointer while its parent grows, so growth must replace only the slots
// and leave the block records where they are.
TEST(ToolConfTree, GrowthKeepsChildBlocksAndTheirParentLinks) {
    Tree t;
    toolconf child = ToolConf_AddChild(t.tc, "KEEP:");
    ASSERT_NE(child, nullptr);
    ASSERT_NE(ToolConf_Add(child, "X=1"), nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_NE(ToolConf_Add(t.tc, ("TAG" + std::to_string(i) + "=v").c_str()), nullptr);
    EXPECT_GT(t.tc->size, 16);
    EXPECT_EQ(ToolConf_FlatChild(t.tc, "keep"), child);  // the block record did not move
    EXPECT_EQ(ToolConf_Parent(child), t.tc);
    // The child has no such tag, so the answer comes through its parent link and proves that the
    // link reaches the grown block.
    EXPECT_STREQ(ToolConf_Lookup(child, "TAG39"), "v");
}

TEST(ToolConfTree, PathSyntax) {
    struct Case {
        const char* path;
        const char* block;  // child path to look in, "" for the root
        const char* tag;
        const char* value;  // expected FlatLookup result (null: absent)
    };
    // The first '=' ends the path, and a later ':' or '=' belongs to the value. Blanks around the
    // tag and in front of the value are dropped, but those after the value stay. An empty segment
    // adds no level, a ':' at the end leaves the tag itself, and a tag without a value reads as an
    // empty text, not as null.
    const Case cases[] = {
        {" verbose = yes ", "", "Verbose", "yes "},
        {"A=b:c=d", "", "A", "b:c=d"},
        {"A:B:C=1", "A:B", "C", "1"},
        {"A::B=1", "A", "B", "1"},
        {"P:", "", "P", ""},
        {"Q", "", "Q", ""},
        {"R=   ", "", "R", ""},
    };
    for (const Case& c : cases) {
        Tree t;
        ASSERT_NE(ToolConf_Add(t.tc, c.path), nullptr) << c.path;
        toolconf b = t.tc;
        std::string walk = c.block;
        size_t pos = 0;
        // Steps down one child per segment: for "A:B" it takes "A", goes on from position 2, takes
        // "B" and ends. An empty block name leaves b at the root.
        while (!walk.empty() && pos != std::string::npos) {
            size_t colon = walk.find(':', pos);
            std::string seg = walk.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            b = ToolConf_FlatChild(b, seg.c_str());
            ASSERT_NE(b, nullptr) << c.path << " segment " << seg;
            pos = colon == std::string::npos ? colon : colon + 1;
        }
        const char* v = ToolConf_FlatLookup(b, c.tag);
        ASSERT_NE(v, nullptr) << c.path;
        EXPECT_STREQ(v, c.value) << c.path;
    }
}

TEST(ToolConfTree, NestedPathCreatesBlocksWithParents) {
    Tree t;
    ASSERT_NE(ToolConf_Add(t.tc, "A:B:C=v"), nullptr);
    toolconf a = ToolConf_FlatChild(t.tc, "A");
    ASSERT_NE(a, nullptr);
    toolconf b = ToolConf_FlatChild(a, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ToolConf_Parent(b), a);
    EXPECT_EQ(ToolConf_Parent(a), t.tc);
    EXPECT_EQ(ToolConf_Root(b), t.tc);
    EXPECT_EQ(ToolConf_Parent(t.tc), nullptr);
    EXPECT_STREQ(ToolConf_FlatLookup(b, "C"), "v");
    // C lies two levels down, and a flat lookup searches only the block it is given.
    EXPECT_EQ(ToolConf_FlatLookup(t.tc, "C"), nullptr);
    // Only the block's own tags count, so the root has just A, whatever lies below it.
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 1);
    EXPECT_EQ(ToolConf_AddChild(t.tc, "A:B"), b);  // existing child returned, nothing new
    toolconf made = ToolConf_AddChild(b, "NEW");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ToolConf_Parent(made), b);
    EXPECT_EQ(ToolConf_NumberOfTags(made), 0);
    EXPECT_EQ(ToolConf_Add(nullptr, "A=1"), nullptr);
    EXPECT_EQ(ToolConf_AddChild(nullptr, "A"), nullptr);
}

TEST(ToolConfTree, AddKeepsUpdateReplacesOrRemoves) {
    Tree t;
    ToolConf_Add(t.tc, "A=1");
    // Add leaves an existing value alone, so this changes nothing.
    ToolConf_Add(t.tc, "A=2");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "A"), "1");
    ToolConf_Add(t.tc, "B");
    ToolConf_Add(t.tc, "B=3");  // a tag without value takes one
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "B"), "3");
    ToolConf_Update(t.tc, "A=9");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "a"), "9");
    // Without '=' the update clears the value but keeps the entry, so A still counts in the total
    // of 2.
    ToolConf_Update(t.tc, "A");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "A"), "");  // entry stays, value gone
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 2);
}

TEST(ToolConfTree, LookupsFallBackToParentFlatOnesDoNot) {
    Tree t;
    ToolConf_Add(t.tc, "SPEED=10");
    ToolConf_Add(t.tc, "BOARD:NAME=x");
    ToolConf_Add(t.tc, "SUB:LEAF=1");
    toolconf board = ToolConf_FlatChild(t.tc, "BOARD");
    ASSERT_NE(board, nullptr);
    // board has no SPEED of its own, so the search goes on in its parent; the flat lookup below
    // stops at board.
    EXPECT_STREQ(ToolConf_Lookup(board, "speed"), "10");
    EXPECT_EQ(ToolConf_FlatLookup(board, "SPEED"), nullptr);
    EXPECT_EQ(ToolConf_Child(board, "SUB"), ToolConf_FlatChild(t.tc, "SUB"));
    EXPECT_EQ(ToolConf_FlatChild(board, "SUB"), nullptr);
    EXPECT_EQ(ToolConf_Lookup(board, "NOWHERE"), nullptr);
    EXPECT_EQ(ToolConf_Lookup(nullptr, "X"), nullptr);
    // A tag deleted from the child is looked up in the parent.
    ToolConf_Add(board, "SPEED=20");
    EXPECT_STREQ(ToolConf_Lookup(board, "SPEED"), "20");
    // While it existed, the child's own SPEED hid the parent's; removing it makes 10 visible
    // again.
    ToolConf_Delete(board, "SPEED");
    EXPECT_STREQ(ToolConf_Lookup(board, "SPEED"), "10");
    // Present without a child: Child gives none rather than the parent's.
    ToolConf_Add(board, "SUB=plain");
    EXPECT_EQ(ToolConf_Child(board, "SUB"), nullptr);
}

TEST(ToolConfTree, DeleteFreesSubtreeAndSlotIsNotReused) {
    Tree t;
    ToolConf_Add(t.tc, "A:B:C=1");
    ToolConf_Add(t.tc, "KEEP=1");
    int slotA = slot_of(t.tc, "A");
    ASSERT_GE(slotA, 0);
    // Deleting an absent tag has no effect; A and KEEP remain.
    ToolConf_Delete(t.tc, "NOTHERE");
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 2);
    ToolConf_Delete(t.tc, "a");
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 1);
    // The slot gets the marker instead of becoming empty, so code that scans slots must tell the
    // marker from a tag as well as from null.
    EXPECT_EQ(t.tc->slots[slotA].tag, ToolConf_DeletedTag);
    ToolConf_Add(t.tc, "A=new");
    EXPECT_NE(slot_of(t.tc, "A"), slotA);
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "A"), "new");
    // The new A is a fresh entry: the B and C blocks under the old one went with the deletion and
    // do not come back.
    EXPECT_EQ(ToolConf_Child(t.tc, "A"), nullptr);
}

// A tree may be built by one copy of this library (the debugger host's) and edited or freed by
// another (the agent's), whose deleted-slot marker lives at another address.
TEST(ToolConfTree, DeletedSlotMarkedByAnotherCopyIsRecognisedByItsText) {
    Tree t;
    ToolConf_Add(t.tc, "GONE=1");
    ToolConf_Add(t.tc, "KEEP=2");
    int slot = slot_of(t.tc, "GONE");
    ASSERT_GE(slot, 0);
    // Same text as the marker but at another address, so comparing pointers does not recognise it.
    // Being static storage, it must not be passed to free().
    static char foreignMarker[4] = {'\xFF', '\xFF', '\xFF', '\0'};
    // The tree owned this tag and value, and overwriting the slot would lose them, so they are
    // freed by hand first.
    std::free(t.tc->slots[slot].tag);
    std::free(t.tc->slots[slot].value);
    t.tc->slots[slot] = hashentry{foreignMarker, nullptr, nullptr};
    EXPECT_EQ(ToolConf_NumberOfTags(t.tc), 1);
    toolconf copy = ToolConf_Clone(t.tc);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(ToolConf_IsDeletedTag(copy->slots[slot].tag));
    EXPECT_EQ(ToolConf_NumberOfTags(copy), 1);
    ToolConf_Reset(copy);
    // A lookup whose probe chain is full grows the block; the rebuild drops the foreign marker
    // like any deleted slot.
    EXPECT_EQ(ToolConf_Lookup(t.tc, "GONE"), nullptr);
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "KEEP"), "2");
    // Freeing the tree must not hand the foreign marker to free() (ASan would report it).
}

TEST(ToolConfTree, CloneKeepsSlotIndicesAndDeletedSlots) {
    Tree t;
    for (int i = 0; i < 8; ++i) ToolConf_Add(t.tc, ("K" + std::to_string(i) + "=" + std::to_string(i)).c_str());
    // K3 now has both a value and a child block, so the copy has to carry both.
    ToolConf_Add(t.tc, "K3:INNER=deep");
    ToolConf_Delete(t.tc, "K5");
    toolconf c = ToolConf_Clone(t.tc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ToolConf_Parent(c), nullptr);
    // Equal sizes are required before the slots can be compared index by index.
    ASSERT_EQ(c->size, t.tc->size);
    for (int i = 0; i < c->size; ++i) {
        const hashentry& o = t.tc->slots[i];
        const hashentry& n = c->slots[i];
        if (o.tag == ToolConf_DeletedTag) {
            EXPECT_EQ(n.tag, ToolConf_DeletedTag) << i;
        } else if (!o.tag) {
            EXPECT_EQ(n.tag, nullptr) << i;
        } else {
            ASSERT_NE(n.tag, nullptr) << i;
            // The texts are equal but the pointers are not: each tree frees its own.
            EXPECT_NE(n.tag, o.tag);  // own copies
            EXPECT_STREQ(n.tag, o.tag) << i;
            EXPECT_STREQ(n.value, o.value) << i;
        }
    }
    toolconf inner = ToolConf_FlatChild(c, "K3");
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner, ToolConf_FlatChild(t.tc, "K3"));
    EXPECT_EQ(ToolConf_Parent(inner), c);
    EXPECT_STREQ(ToolConf_Lookup(inner, "INNER"), "deep");
    // The clone is independent of the original.
    ToolConf_Reset(t.tc);
    // Keeps the destructor of t from freeing the tree again.
    t.tc = nullptr;
    // inner has no K0, so the lookup climbs to the clone's root; a parent link still pointing into
    // the original would now read freed memory.
    EXPECT_STREQ(ToolConf_Lookup(inner, "K0"), "0");
    EXPECT_EQ(ToolConf_Clone(nullptr), nullptr);
    ToolConf_Reset(c);
}

TEST(ToolConfTree, TidyDropsDeletedSlotsKeepsEverythingElse) {
    Tree t;
    ToolConf_Add(t.tc, "A:B=1");
    ToolConf_Add(t.tc, "C=2");
    ToolConf_Add(t.tc, "A:GONE=x");
    toolconf a = ToolConf_FlatChild(t.tc, "A");
    // Leaves a deleted slot in the child as well, so the check below shows that tidying the root
    // reaches the blocks under it.
    ToolConf_Delete(a, "GONE");
    ToolConf_Delete(t.tc, "C");
    ToolConf_Add(t.tc, "D=3");
    // The root comes back at the same address, and a is still valid afterwards, so pointers held
    // by callers survive a tidy.
    EXPECT_EQ(ToolConf_Tidy(t.tc), t.tc);
    for (toolconf b : {t.tc, a})
        for (int i = 0; i < b->size; ++i) EXPECT_NE(b->slots[i].tag, ToolConf_DeletedTag);
    EXPECT_EQ(ToolConf_FlatChild(t.tc, "A"), a);
    EXPECT_STREQ(ToolConf_Lookup(a, "B"), "1");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "D"), "3");
    EXPECT_EQ(ToolConf_FlatLookup(t.tc, "C"), nullptr);
    EXPECT_EQ(ToolConf_Tidy(nullptr), nullptr);
}

// Record of a walk. stopAt is the number of calls after which the callback stops it; -1 never
// equals a count, so the default walks to the end.
struct Walk {
    std::vector<std::string> seen;
    int stopAt = -1;
};

// A tag without a value arrives with a null value, which is logged as "(none)" to tell it from an
// empty text. 42 is just a non-zero result that can be recognised again in the walk's return
// value.
int walk_proc(toolconf, const char* tag, const char* value, toolconf, void* arg) {
    Walk* w = static_cast<Walk*>(arg);
    w->seen.push_back(std::string(tag) + "=" + (value ? value : "(none)"));
    return static_cast<int>(w->seen.size()) == w->stopAt ? 42 : 0;
}

TEST(ToolConfTree, WalkVisitsLiveSlotsInSlotOrderAndStops) {
    Tree t;
    Walk empty;
    // The two walks report differently: EnumerateTags gives 1 for a complete walk and 0 for a
    // stopped one, while IterateTags gives 0 for a complete walk and otherwise the callback's own
    // result.
    EXPECT_EQ(ToolConf_EnumerateTags(t.tc, walk_proc, &empty), 1);
    EXPECT_TRUE(empty.seen.empty());
    ToolConf_Add(t.tc, "X=1");
    ToolConf_Add(t.tc, "Y");
    ToolConf_Add(t.tc, "Z=3");
    ToolConf_Delete(t.tc, "Z");
    Walk all;
    EXPECT_EQ(ToolConf_IterateTags(t.tc, walk_proc, &all), 0);
    ASSERT_EQ(all.seen.size(), 2u);
    std::vector<std::string> expect = {"X=1", "Y=(none)"};
    // Slot order is not insertion order. In 16 slots the home slot of "X" is 8 and that of "Y" is
    // 5, so Y is expected first.
    if (slot_of(t.tc, "Y") < slot_of(t.tc, "X")) std::swap(expect[0], expect[1]);
    EXPECT_EQ(all.seen, expect);
    Walk stop;
    stop.stopAt = 1;
    EXPECT_EQ(ToolConf_IterateTags(t.tc, walk_proc, &stop), 42);
    EXPECT_EQ(stop.seen.size(), 1u);
    // The callback counts by the length of the log, so it must be emptied for the walk to stop at
    // the first tag again.
    stop.seen.clear();
    EXPECT_EQ(ToolConf_EnumerateTags(t.tc, walk_proc, &stop), 0);
    EXPECT_EQ(ToolConf_IterateTags(nullptr, walk_proc, &stop), 0);
}

// The result is 1 for a match and 0 for a difference, the reverse of strcmp. A line feed ends the
// first text, so "abc\nrest" equals "ABC", but a mere prefix does not match in either direction.
TEST(ToolConfTree, CmpIgnoresCaseAndTrailingLineFeedOfFirstText) {
    EXPECT_EQ(ToolConf_Cmp("abc\nrest", "ABC"), 1);
    EXPECT_EQ(ToolConf_Cmp("Abc", "aBC"), 1);
    EXPECT_EQ(ToolConf_Cmp("abc", "abcd"), 0);
    EXPECT_EQ(ToolConf_Cmp("abcd", "abc"), 0);
}

TEST(ToolConfTree, Path2str) {
    Tree t;
    ToolConf_Add(t.tc, "target_components:proc:x=1");
    toolconf comp = ToolConf_FlatChild(t.tc, "TARGET_COMPONENTS");
    toolconf proc = ToolConf_FlatChild(comp, "PROC");
    char buf[64];
    // The return value is the position of the terminator, so a caller can append there.
    char* end = ToolConf_Path2str(comp, buf, sizeof buf);
    EXPECT_STREQ(buf, "TARGET_COMPONENTS");
    EXPECT_EQ(end, buf + std::strlen(buf));
    ToolConf_Path2str(proc, buf, sizeof buf);
    EXPECT_STREQ(buf, "TARGET_COMPONENTS:PROC");
    // The root has no tag of its own, so its path is empty.
    ToolConf_Path2str(t.tc, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    char small[5];
    // Five bytes hold four characters and the terminator; the path is cut, and the returned
    // position is still that of the terminator.
    end = ToolConf_Path2str(comp, small, sizeof small);
    EXPECT_STREQ(small, "TARG");
    EXPECT_EQ(end, small + 4);
}

// ---------------------------------------------------------------- typed values

TEST(ToolConfTyped, PowerSuffixes) {
    struct Case {
        const char* text;
        uint32_t decimal, binary;
    };
    // A last argument of 0 scales by powers of 1000 and 1 by powers of 1024. The fraction counts
    // only in the decimal form: "2.25k" is 2250 but 2 * 1024 = 2048. Digits after the suffix act
    // as a fraction too, so "1k5" is 1500. Without a suffix the fraction is dropped, and a blank
    // after a fraction hides the suffix, although "2 G" is accepted.
    const Case cases[] = {
        {"1.5M", 1500000u, 1048576u},
        {"4k", 4000u, 4096u},
        {"2 G", 2000000000u, 2147483648u},
        {"0x10k", 16000u, 16384u},
        {"1k5", 1500u, 1024u},
        {"1.5", 1u, 1u},
        {"1.5 M", 1u, 1u},
        {"123", 123u, 123u},
        {"2.25k", 2250u, 2048u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToolConf_Power(c.text, 0), c.decimal) << c.text;
        EXPECT_EQ(ToolConf_Power(c.text, 1), c.binary) << c.text;
    }
}

TEST(ToolConfTyped, BooleanLookups) {
    struct Case {
        const char* value;
        int expect;  // -1: the default
    };
    // The whole value has to be a known word, so "11" is not taken for "1". A line feed is
    // accepted after "TRUE" but not after the single letter "t". Unknown and empty values give the
    // default.
    const Case cases[] = {
        {"on", 1}, {"Hi", 1}, {"t", 1},  {"1", 1},   {"TRUE\n", 1}, {"yes", 1}, {"HIGH", 1}, {"off", 0},  {"lo", 0},
        {"F", 0},  {"0", 0},  {"No", 0}, {"low", 0}, {"maybe", -1}, {"", -1},   {"11", -1},  {"t\n", -1},
    };
    for (const Case& c : cases) {
        Tree t;
        ToolConf_UpdateTagged(t.tc, "FLAG", c.value);
        // Both defaults are tried, so a recognised value cannot pass merely by agreeing with the
        // default.
        for (int def : {0, 1}) {
            int want = c.expect < 0 ? def : c.expect;
            EXPECT_EQ(ToolConf_DLookupBool(t.tc, "flag", def), want) << '"' << c.value << "\" default " << def;
        }
    }
    Tree t;
    // The default comes back as given and is not reduced to 0 or 1.
    EXPECT_EQ(ToolConf_DLookupBool(t.tc, "ABSENT", 7), 7);
}

TEST(ToolConfTyped, NumberLookups) {
    Tree t;
    ToolConf_Add(t.tc, "HEX=0x1F");
    ToolConf_Add(t.tc, "OCT=010");
    ToolConf_Add(t.tc, "NEG=-3");
    ToolConf_Add(t.tc, "EMPTY");
    ToolConf_Add(t.tc, "WORD=abc");
    ToolConf_Add(t.tc, "BIG=80000000");
    ToolConf_Add(t.tc, "HUGE=123456789abc");
    ToolConf_Add(t.tc, "P=1000");
    ToolConf_Add(t.tc, "PX=0x10");
    ToolConf_Add(t.tc, "PNEG=-FFFFFFFFFF");
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "HEX", 5), 31);
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "OCT", 5), 8);
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "NEG", 5), -3);
    // The default stands in only for an absent tag. One that is present but empty, or that holds
    // no number, reads as 0.
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "EMPTY", 5), 0);
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "WORD", 5), 0);
    EXPECT_EQ(ToolConf_DLookupInt(t.tc, "ABSENT", 5), 5);
    EXPECT_EQ(ToolConf_DLookupUInt(t.tc, "HEX", 5), 31u);
    EXPECT_EQ(ToolConf_DLookupUInt(t.tc, "ABSENT", 5), 5u);
    // DLookupPtr reads hexadecimal and saturates at 32 bits whatever the width of long.
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "BIG", 0), 0x7FFFFFFFL);
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "HUGE", 0), 0x7FFFFFFFL);
    // "1000" needs no prefix to be read as hexadecimal, giving 4096; the "0x" in "0x10" is
    // accepted too.
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "P", 0), 4096);
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "PX", 0), 16);
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "PNEG", 0), -0x80000000L);
    EXPECT_EQ(ToolConf_DLookupPtr(t.tc, "ABSENT", 77), 77);
}

TEST(ToolConfTyped, TypedStoresFormatValues) {
    struct Case {
        uint32_t type;
        unsigned int arg;
        const char* stored;
    };
    // The argument's bits are read as the type says: all ones are stored as "-1" when signed and
    // as "4294967295" when unsigned. Any non-zero boolean becomes "TRUE". Type 9 is not known and
    // leaves an empty value, but the entry is still made.
    const Case cases[] = {
        {tc_hex, 255u, "ff"},
        {tc_bool, 2u, "TRUE"},
        {tc_bool, 0u, "FALSE"},
        {tc_signed, static_cast<unsigned int>(-1), "-1"},
        {tc_unsigned, 0xFFFFFFFFu, "4294967295"},
        {tc_unsigned2, 7u, "7"},
        {tc_unsigned3, 8u, "8"},
        {9, 1u, ""},
    };
    for (const Case& c : cases) {
        Tree t;
        ASSERT_NE(ToolConf_AddTyped(t.tc, "V", c.type, c.arg), nullptr);
        const char* v = ToolConf_FlatLookup(t.tc, "V");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.stored) << "type " << c.type;
    }
    Tree t;
    ToolConf_AddTagged(t.tc, "NAME", "first");
    ToolConf_AddTagged(t.tc, "NAME", "second");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "NAME"), "first");
    ToolConf_UpdateTagged(t.tc, "NAME", "third");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "NAME"), "third");
    // The tag may be a path, so this creates the child N; the second call replaces the value in
    // that same block.
    ToolConf_UpdateTyped(t.tc, "N:COUNT", tc_unsigned, 12u);
    ToolConf_UpdateTyped(t.tc, "N:COUNT", tc_unsigned, 13u);
    EXPECT_EQ(ToolConf_DLookupInt(ToolConf_FlatChild(t.tc, "N"), "COUNT", 0), 13);
    // The explicit value beats "=value" in the path; a none text leaves the path's value.
    ToolConf_UpdateTagged(t.tc, "E=path", "explicit");
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "E"), "explicit");
    ToolConf_UpdateTyped(t.tc, "F=path", tc_text, static_cast<const char*>(nullptr));
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "F"), "path");
}

TEST(ToolConfTyped, ChildPairs) {
    Tree t;
    // An absent pair reads as an empty text rather than null, and the lookup itself creates the
    // tag1 block, so it changes the tree.
    EXPECT_STREQ(ToolConf_LookupChild(t.tc, "GROUP", "ITEM"), "");
    toolconf g = ToolConf_FlatChild(t.tc, "GROUP");
    ASSERT_NE(g, nullptr);  // the lookup left tag1 with an empty child behind
    EXPECT_EQ(ToolConf_Parent(g), t.tc);
    EXPECT_EQ(ToolConf_NumberOfTags(g), 0);
    EXPECT_EQ(ToolConf_DLookupChildInt(t.tc, "GROUP", "ITEM", 9), 9);
    EXPECT_EQ(ToolConf_UpdateChild(t.tc, "GROUP", "ITEM", "abc"), 1);
    EXPECT_STREQ(ToolConf_LookupChild(t.tc, "group", "item"), "abc");
    EXPECT_EQ(ToolConf_UpdateChildInt(t.tc, "GROUP", "N", -12), 1);
    EXPECT_EQ(ToolConf_DLookupChildInt(t.tc, "GROUP", "N", 9), -12);
    // The updates used the block made by the first lookup and did not replace it, so g is still
    // the current pointer.
    EXPECT_EQ(ToolConf_FlatChild(t.tc, "GROUP"), g);
    // No parent fallback at either level.
    ToolConf_Add(t.tc, "OUTER=1");
    EXPECT_STREQ(ToolConf_LookupChild(t.tc, "GROUP", "OUTER"), "");
    // A tag1 holding a value keeps it when it gets a child block.
    ToolConf_Add(t.tc, "VAL=keep");
    EXPECT_EQ(ToolConf_UpdateChild(t.tc, "VAL", "X", "1"), 1);
    EXPECT_STREQ(ToolConf_Lookup(t.tc, "VAL"), "keep");
    // Updates return 1 when stored and 0 when there is no tree to store into.
    EXPECT_EQ(ToolConf_UpdateChild(nullptr, "A", "B", "1"), 0);
}

TEST(ToolConfTyped, AddFlag) {
    const uint32_t mask = 0x30, base = 0x01;
    // The last argument gives the sense. With 1, TRUE sets the mask bits (0x01 | 0x30 = 0x31) and
    // FALSE clears them; with 0 the two are exchanged. Text such as "banana" counts as TRUE, and a
    // null text returns the flags unchanged, even when only part of the mask is set, as in 0x11.
    EXPECT_EQ(ToolConf_AddFlag("TRUE", base, mask, 1), 0x31u);
    EXPECT_EQ(ToolConf_AddFlag("FALSE", 0x31, mask, 1), 0x01u);
    EXPECT_EQ(ToolConf_AddFlag("banana", base, mask, 1), 0x31u);
    EXPECT_EQ(ToolConf_AddFlag(nullptr, 0x11, mask, 1), 0x11u);
    EXPECT_EQ(ToolConf_AddFlag("FALSE", base, mask, 0), 0x31u);
    EXPECT_EQ(ToolConf_AddFlag("TRUE", 0x31, mask, 0), 0x01u);
}

}  // namespace
