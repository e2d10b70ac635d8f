// Finding, merging and cleaning the description files; the name lists and family labels.
#include "rdi/agentmux/descriptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rdi/agentmux/tests/xml_dir.h"

namespace {

using agentmux::Descriptions;

// Copies the strings, so the result stays usable after the list has been given back.
std::vector<std::string> Names(const RDI_NameList& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.names[i]);
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

class Descriptions_ : public muxtest::XmlDir {
protected:
    // Keeps the loader's error text in the fixture, so a test can check it or print it after a
    // failed load.
    std::unique_ptr<Descriptions> Load() {
        std::string error;
        std::unique_ptr<Descriptions> d(agentmux::LoadXMLs(&error));
        error_ = error;
        return d;
    }
    // Loads the files afresh on every call, so it sees what is on disk at that moment and is
    // independent of any tree the test holds. The names are copied before the list and the tree go
    // away. A failed load gives an empty vector, the same as no match.
    std::vector<std::string> List(const char* kind, agentmux::NameFilter filter = nullptr,
                                  const void* argument = nullptr) {
        auto d = Load();
        RDI_NameList list{};
        if (d != nullptr) agentmux::CreateNameList(d->root, &list, kind, filter, argument);
        std::vector<std::string> names = Names(list);
        agentmux::DestroyNameList(&list);
        return names;
    }
    std::string error_;
};

TEST_F(Descriptions_, MarkedFilesOfEveryFolderMergeAndTheWorkingDirectoryIsNeverRead) {
    // A file left in the working directory, or reached through a relative entry, is not read.
    Write(cwd_, "cores.xml", "<processor><name>Here</name></processor>\n");
    Write(cwd_, "more.xml", "<processor><name>HereToo</name></processor>\n");
    // Surrounds the one absolute folder with relative entries on both sides, so neither the first
    // nor the last position lets a relative path through.
    setenv("TARNCONF", (".:" + conf_ + ":cwd").c_str(), 1);
    Write(conf_, "cores.xml", "<processor><name>There</name></processor>\n");
    Write(conf_, "boards.xml", "<board><name>B1</name></board>\n");
    Write(conf_, "plain.xml", "<board><name>Unmarked</name></board>\n", false);
    // The content is a proper marked description; only the .txt extension keeps it out.
    WriteRaw(conf_, "notes.txt",
             std::string(muxtest::kMarked) + "<tarnperip><board><name>T</name></board></tarnperip>");
    auto d = Load();
    ASSERT_NE(d, nullptr) << error_;
    EXPECT_EQ(List("processor"), (std::vector<std::string>{"There"}));
    // The kind is given in capitals on purpose: element kinds match without regard to case.
    EXPECT_EQ(List("BOARD"), (std::vector<std::string>{"B1"}));
    // Counts cores.xml and boards.xml of the configuration folder. The unmarked file and the text
    // file are passed over silently, which the empty message list confirms.
    EXPECT_EQ(d->filesRead.size(), 2u);
    EXPECT_TRUE(d->messages.empty()) << Joined(d->messages);
}

TEST_F(Descriptions_, BadFilesAndUnknownElementsAreReportedByFileAndTheRestLoads) {
    Write(conf_, "good.xml", "<processor><name>Good</name></processor>\n<gadget><name>g</name></gadget>\n");
    // The processor element is never closed, so the end tag of the root does not match and the
    // whole file is refused.
    WriteRaw(conf_, "broken.xml", std::string(muxtest::kMarked) + "<tarnperip><processor><name>Bad</name></tarnperip>");
    auto d = Load();
    ASSERT_NE(d, nullptr) << error_;
    const std::string text = Joined(d->messages);
    EXPECT_NE(text.find(conf_ + "/broken.xml: "), std::string::npos) << text;
    for (const std::string& m : d->messages) {
        if (m.find("broken.xml") == std::string::npos) continue;
        EXPECT_EQ(m.find('\n'), std::string::npos) << "one line: " << m;
        // Comparing the position with size minus suffix length proves that the text stands at the
        // very end and not just somewhere in the message.
        EXPECT_EQ(m.rfind("; file ignored"), m.size() - std::strlen("; file ignored")) << m;
        EXPECT_NE(m[m.size() - std::strlen("; file ignored") - 1], ' ') << m;
    }
    EXPECT_NE(text.find(conf_ + "/good.xml: unknown element <gadget> ignored"), std::string::npos) << text;
    EXPECT_EQ(List("processor"), (std::vector<std::string>{"Good"}));
}

// A file cut short is named and left out: its later part may have changed what the rest says.
TEST_F(Descriptions_, AFileCutShortIsReportedAndLeftOut) {
    // The cut file holds a complete processor before the break. It must not appear in the list
    // either, which shows that nothing is kept from a truncated file.
    Write(conf_, "good.xml", "<processor><name>Good</name></processor>\n");
    WriteRaw(conf_, "cut.xml",
             std::string(muxtest::kMarked) + "<tarnperip><processor><name>Cut</name></processor><board><name>B");
    auto d = Load();
    ASSERT_NE(d, nullptr) << error_;
    const std::string text = Joined(d->messages);
    EXPECT_NE(text.find(conf_ + "/cut.xml: The file ends inside <name>; file ignored"), std::string::npos) << text;
    EXPECT_EQ(List("processor"), (std::vector<std::string>{"Good"}));
    EXPECT_EQ(List("board"), (std::vector<std::string>{}));
}

// Checks two different failures: with only an unmarked file the general text is returned, and once
// a marked but broken file exists the error names that file instead.
TEST_F(Descriptions_, NoFileGivesTheLoadersTextAndNoTree) {
    Write(conf_, "plain.xml", "<processor><name>P</name></processor>\n", false);
    EXPECT_EQ(Load(), nullptr);
    EXPECT_EQ(error_, "No module server configuration files found (*.xml)");
    WriteRaw(conf_, "only.xml", std::string(muxtest::kMarked) + "<tarnperip><oops></tarnperip>");
    EXPECT_EQ(Load(), nullptr);
    EXPECT_NE(error_.find(conf_ + "/only.xml: "), std::string::npos) << error_;
}

TEST_F(Descriptions_, DuplicatesKeepTheHigherVersionWhereverItStands) {
    // One file: the directory search gives no order between files.
    Write(conf_, "a.xml",
          "<processor version=\"2\"><name>P</name><core>v2</core></processor>\n"
          "<processor><name>Q</name><core>first</core></processor>\n"
          "<module><type>M</type><name>one</name></module>\n"
          "<PROCESSOR version=\"3\"><name>P</name><core>v3</core></PROCESSOR>\n"
          "<processor><name>Q</name><core>second</core></processor>\n"
          "<module><type>M</type><name>one</name></module>\n"
          "<module><type>M</type><name>two</name></module>\n");
    // P is described with versions 2 and 3, so the later one survives at its own place, even
    // though its tag is in capitals. Q and module "one" are repeated without a version, and there
    // the first description stays.
    auto d = Load();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> seen;
    // Modules have no core child, so the null result is turned into an empty string before it is
    // appended.
    for (XML_Datum* e = d->root->children; e != nullptr; e = e->next)
        seen.push_back(std::string(e->tag) + ":" + agentmux::ChildValue(e, "name") + ":" +
                       (agentmux::ChildValue(e, "core") ? agentmux::ChildValue(e, "core") : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"processor:Q:first", "module:one:", "PROCESSOR:P:v3", "module:two:"}));
}

TEST_F(Descriptions_, RevisionsGiveNameVariantsBesideTheDefault) {
    Write(conf_, "p.xml",
          "<processor><name>P</name><revisions default=\"1\">0,1,0x2</revisions></processor>\n"
          "<processor><name></name></processor>\n<processor><name>R</name></processor>\n");
    // Revision 1 is the default and is covered by the plain "P"; 0 and 2 get names of their own,
    // with 0x2 written in decimal. The processor with an empty name is not listed.
    EXPECT_EQ(List("processor"), (std::vector<std::string>{"P", "P-rev0", "P-rev2", "R"}));
}

TEST_F(Descriptions_, BoardsAreOfferedForTheProcessorsTheyCarry) {
    Write(conf_, "b.xml",
          "<board><name>ByCore</name><core>Tarn316</core><processor>Other</processor></board>\n"
          "<board><name>ByProcessor</name><processor>tarn316</processor></board>\n"
          "<board><name>Open</name></board>\n"
          "<board><name>Elsewhere</name><core>Tarn512</core></board>\n");
    // "ByCore" matches through its core and "ByProcessor" through its processor name, both without
    // regard to case. "Open" names neither and is offered for every processor.
    EXPECT_EQ(List("board", agentmux::FilterBoard, "TARN316"),
              (std::vector<std::string>{"ByCore", "ByProcessor", "Open"}));
    // "ByCore" does name the processor "Other", yet it is not offered: once a board gives a core,
    // its processor child does not count.
    EXPECT_EQ(List("board", agentmux::FilterBoard, "Other"), (std::vector<std::string>{"Open"}));
    RDI_NameList list{};
    // An empty processor name means no restriction, so all four boards are returned.
    ASSERT_NE(agentmux::BoardNames("", &list), nullptr);
    EXPECT_EQ(list.count, 4u);
    agentmux::DestroyNameList(&list);
}

TEST_F(Descriptions_, PeripheralsFollowTheProcessorsFamilyAndComponents) {
    // Core3 gets its family from its core name, since Tarn316 belongs to Tarn3, while Core5 states
    // its family directly. The differing case of "TARN5" and "timer" checks that both comparisons
    // ignore case.
    Write(conf_, "p.xml",
          "<processor><name>Core3</name><core>Tarn316</core><component><type>Timer</type></component></processor>\n"
          "<processor><name>Core5</name><family>Tarn5</family></processor>\n"
          "<peripheral><name>Both</name><family>Tarn3</family><family>TARN5</family></peripheral>\n"
          "<peripheral><name>OwnTimer</name><family>Tarn3</family><component><type>timer</type></component>"
          "</peripheral>\n"
          "<peripheral><name>NoFamily</name></peripheral>\n");
    struct Case {
        const char* processor;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"Core3", {"Both"}},                            // its own timer type is not offered again
        {"core5", {"Both"}},                            // family label from the family child
        {"", {"Both", "OwnTimer"}},                     // only peripherals that name a family
        {"Unknown", {"Both", "OwnTimer", "NoFamily"}},  // every peripheral
    };
    for (const Case& c : cases) {
        // Names the processor in the failure output, as all the cases share the same assertions.
        SCOPED_TRACE(c.processor);
        RDI_NameList list{};
        agentmux::PeripheralNames(c.processor, &list);
        EXPECT_EQ(Names(list), c.names);
        agentmux::DestroyNameList(&list);
        agentmux::DestroyNameList(&list);  // a second give-back does nothing
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.names, nullptr);
    }
}

TEST_F(Descriptions_, DisplayTypesRequiringThemselvesAreRefusedWithTheirFile) {
    // a and b require each other and c requires itself, so all three are refused. A missing
    // requirement, as in d, is no loop, and e stays although it requires a, because nothing leads
    // back to e.
    Write(conf_, "d.xml",
          "<displaytype><name>a</name><requires>b</requires><definition>A</definition></displaytype>\n"
          "<displaytype><name>b</name><requires>a</requires><definition>B</definition></displaytype>\n"
          "<displaytype><name>c</name><requires>c</requires></displaytype>\n"
          "<displaytype><name>d</name><requires>missing</requires></displaytype>\n"
          "<displaytype><name>e</name><requires>A</requires><requires>f</requires></displaytype>\n"
          "<displaytype><name>f</name><requires>d</requires></displaytype>\n");
    auto d = Load();
    ASSERT_NE(d, nullptr);
    const std::string text = Joined(d->messages);
    for (const char* name : {"a", "b", "c"})
        EXPECT_NE(text.find(conf_ + "/d.xml: display type \"" + name + "\" requires itself"), std::string::npos)
            << text;
    // Every type on a loop goes; one that only leads into a loop stays.
    EXPECT_EQ(List("displaytype"), (std::vector<std::string>{"d", "e", "f"}));
}

// Long chains and many elements are checked in one pass each: a 30000-link requires chain with
// a loop at its far end, and 30000 modules each described twice.
TEST_F(Descriptions_, LongChainsAndManyDuplicatesAreCheckedWhole) {
    const int n = 30000;
    std::string body;
    // Each type requires the next one, with the name in capitals so that the links hold only if
    // case is ignored. The chain runs from t0 to t30000.
    for (int i = 0; i < n; ++i)
        body += "<displaytype><name>t" + std::to_string(i) + "</name><requires>T" + std::to_string(i + 1) +
                "</requires></displaytype>\n";
    // The last type points two back, which closes the loop t29998, t29999, t30000 and leaves the
    // rest of the chain merely leading into it.
    body += "<displaytype><name>t" + std::to_string(n) + "</name><requires>t" + std::to_string(n - 2) +
            "</requires></displaytype>\n";
    for (int i = 0; i < n; ++i)
        body += "<module><type>M</type><name>m" + std::to_string(i) + "</name><kvoption>a</kvoption></module>\n";
    // Repeats every module with version 0 for even and 1 for odd numbers. Version 0 is no higher
    // than a missing version, so even modules keep "a" and odd ones change to "b", 15000 of each.
    for (int i = 0; i < n; ++i)
        body += "<module version=\"" + std::to_string(i % 2) + "\"><type>M</type><name>m" + std::to_string(i) +
                "</name><kvoption>b</kvoption></module>\n";
    Write(conf_, "big.xml", body);
    auto d = Load();
    ASSERT_NE(d, nullptr) << error_;
    size_t types = 0, firsts = 0, seconds = 0;
    for (XML_Datum* e = d->root->children; e != nullptr; e = e->next) {
        if (std::string(e->tag) == "displaytype") ++types;
        const char* kv = agentmux::ChildValue(e, "kvoption");
        if (kv != nullptr) ++(std::string(kv) == "a" ? firsts : seconds);
    }
    // The last three types form the loop; odd-numbered modules have a newer second description.
    EXPECT_EQ(types, static_cast<size_t>(n - 2));
    EXPECT_EQ(firsts, static_cast<size_t>(n / 2));
    EXPECT_EQ(seconds, static_cast<size_t>(n / 2));
    // One message for each of the three types on the loop; replaced duplicates are not reported.
    EXPECT_EQ(d->messages.size(), 3u) << Joined(d->messages);
}

// What is not a plain description file of a sensible size is named and passed over: a device,
// a FIFO (never waited on) and a file beyond the size limit; the rest still loads.
TEST_F(Descriptions_, DevicesFifosAndHugeFilesAreRefusedByName) {
    Write(conf_, "good.xml", "<processor><name>Good</name></processor>\n");
    // Reading this device never reaches an end, so the test would hang or run out of memory if the
    // loader followed the link and read it.
    std::filesystem::create_symlink("/dev/zero", conf_ + "/zero.xml");
    // Nothing ever opens the pipe for writing, so an ordinary blocking open for reading would wait
    // for ever.
    ASSERT_EQ(mkfifo((conf_ + "/pipe.xml").c_str(), 0600), 0);
    // The 9 MiB of filler sit inside an XML comment, so the size is the reason for refusal and not
    // the content.
    Write(conf_, "huge.xml", "<!--" + std::string(9u << 20, 'x') + "-->\n");
    auto d = Load();
    ASSERT_NE(d, nullptr) << error_;
    const std::string text = Joined(d->messages);
    EXPECT_NE(text.find(conf_ + "/zero.xml: not a regular file; file ignored"), std::string::npos) << text;
    EXPECT_NE(text.find(conf_ + "/pipe.xml: not a regular file; file ignored"), std::string::npos) << text;
    // Checks only the start of the message, which leaves the exact limit out of the test.
    EXPECT_NE(text.find(conf_ + "/huge.xml: larger than"), std::string::npos) << text;
    EXPECT_EQ(List("processor"), (std::vector<std::string>{"Good"}));
}

TEST(FamilyLabel, FromTheCoreName) {
    struct Case {
        const char* core;
        const char* label;
    };
    // The table covers regular names, such as Tarn512VQ giving Tarn5VQ, as well as ones that do
    // not follow the pattern: Tarn812Q gives Tarn814 while Tarn812VQ gives no label. Lower-case
    // input must still produce the fixed spelling.
    const Case cases[] = {
        {"Tarn512VQ", "Tarn5VQ"}, {"Tarn812VQ", ""},    {"Tarn325W", "Tarn325"}, {"Tarn812Q", "Tarn814"},
        {"tarn466v", "Tarn4V"},   {"Tarn316", "Tarn3"}, {"Tarn7", ""},           {"Tarn5w", "Tarn5"},
        {"vireo2", "VIREO"},      {"BR7", "BR"},        {"Boreal", "BR"},        {"Other", ""},
    };
    for (const Case& c : cases) {
        // Eight bytes hold the longest labels expected here, such as "Tarn5VQ" with 7 characters,
        // and the terminator.
        char label[8];
        agentmux::FamilyLabel(c.core, label);
        EXPECT_STREQ(label, c.label) << c.core;
    }
}

}  // namespace
