// The module server's XML descriptions: finding, reading and merging the marked description
// files, dropping older duplicates, the name lists of processors, boards and peripherals, and
// the family label of a processor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clx/xmlparse.h"
#include "rdi/rdi.h"

namespace agentmux {

// One merged description tree with the file each top-level element came from and the
// messages about what was skipped (each one naming its file).
struct Descriptions {
    XML_Datum* root = nullptr;
    std::map<const XML_Datum*, std::string> fileOf;
    std::vector<std::string> messages;
    std::vector<std::string> filesRead;
    Descriptions() = default;
    Descriptions(const Descriptions&) = delete;
    Descriptions& operator=(const Descriptions&) = delete;
    ~Descriptions();
    // The file of the top-level element that holds node ("" when not known).
    std::string FileOf(const XML_Datum* node) const;
    void Note(const XML_Datum* node, const std::string& text);
    // As Note, with the line of node (or of the nearest element around it that has one) after
    // the file: "file:line: text".
    void NoteAt(const XML_Datum* node, const std::string& text);
};

// Reads every marked "*.xml" of ".", TARNCONF and RIVEROD. Null with *error set when no file
// could be read at all.
Descriptions* LoadXMLs(std::string* error);
void CheckForDuplicates(Descriptions* d);
// Display types whose `requires` chain comes back to them: reported and taken out.
void CheckDisplayTypes(Descriptions* d);

// A processor's description and its family label (at most 7 characters).
struct ProcessorInfo {
    XML_Datum* element = nullptr;
    char label[8] = {};
};
void GetCPUInfo(XML_Datum* root, const char* name, ProcessorInfo* info);
void FamilyLabel(const char* text, char label[8]);

typedef int (*NameFilter)(XML_Datum* root, XML_Datum* element, int revision, const void* argument);
void CreateNameList(XML_Datum* root, RDI_NameList* list, const char* kind, NameFilter filter, const void* argument);
void DestroyNameList(RDI_NameList* list);
int FilterBoard(XML_Datum* root, XML_Datum* element, int revision, const void* processorName);
int FilterFamily(XML_Datum* root, XML_Datum* element, int revision, const void* unused);
int FilterCpu(XML_Datum* root, XML_Datum* element, int revision, const void* processorInfo);
// Fill the list from a fresh load; the list when it holds a name, else null.
RDI_NameList* PeripheralNames(const char* processor, RDI_NameList* list);
RDI_NameList* BoardNames(const char* processor, RDI_NameList* list);

// Child lookups on an element (exact tag).
XML_Datum* Child(XML_Datum* element, const char* tag);
const char* ChildValue(XML_Datum* element, const char* tag);
const char* Attribute(XML_Datum* element, const char* name);
// A top-level element of the kind (any case) whose `name` equals name (any case).
XML_Datum* FindTopLevel(XML_Datum* root, const char* kind, const char* name);

}  // namespace agentmux
