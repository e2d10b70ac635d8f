// The module server's description files and name lists.
#include "rdi/agentmux/descriptions.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "clx/findeach.h"
#include "clx/stringx.h"

namespace agentmux {

namespace {

const char* const kKnownTopLevel[] = {"processor", "board",  "peripheral", "dcell",
                                      "rditarget", "module", "displaytype"};

bool KnownTopLevel(const char* tag) {
    for (const char* k : kKnownTopLevel)
        if (tag != nullptr && std::strcmp(tag, k) == 0) return true;
    return false;
}

bool Marked(FILE* f) {
    char line[128];
    for (int i = 0; i < 2; ++i) {
        if (std::fgets(line, sizeof line, f) == nullptr) return false;
        if (std::strstr(line, "<!DOCTYPE tarnperip") != nullptr) return true;
    }
    return false;
}

struct LoadContext {
    Descriptions* d;
    std::set<std::string> namesRead;  // upper-cased file names
};

std::string Upper(const char* text) {
    std::string s = text;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Moves the top-level elements of one parsed file into the merged tree.
void Merge(Descriptions* d, XML_Datum* document, const std::string& path) {
    if (d->root == nullptr) {
        d->root = document;
        XML_Datum* rest = document->next;
        document->next = nullptr;
        if (rest != nullptr) XML_Delete(rest);
    } else {
        XML_Datum* tail = d->root->children;
        while (tail != nullptr && tail->next != nullptr) tail = tail->next;
        for (XML_Datum* c = document->children; c != nullptr; c = c->next) c->parent = d->root;
        if (tail != nullptr)
            tail->next = document->children;
        else
            d->root->children = document->children;
        document->children = nullptr;
        XML_Delete(document);
    }
    for (XML_Datum* c = d->root->children; c != nullptr; c = c->next) {
        if (d->fileOf.count(c) != 0) continue;
        d->fileOf[c] = path;
        if (!KnownTopLevel(c->tag)) d->Note(c, std::string("unknown element <") + (c->tag ? c->tag : "") + "> ignored");
    }
}

int LoadXML(void* context, const char* directory, const char* name) {
    auto* ctx = static_cast<LoadContext*>(context);
    if (ctx->namesRead.count(Upper(name)) != 0) return 0;
    std::string path = std::string(directory) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    if (!Marked(f)) {
        std::fclose(f);
        return 0;
    }
    std::rewind(f);
    const char* error = nullptr;
    XML_Datum* document = XML_Parse(f, nullptr, &error);
    std::fclose(f);
    ctx->namesRead.insert(Upper(name));
    if (document == nullptr) {
        // A broken file is left out; what the other files describe still loads.
        // The parser's text comes with space around it; the message is one line.
        std::string why = error != nullptr ? error : "";
        why.erase(
            0, why.find_first_not_of(" \t\r\n") == std::string::npos ? why.size() : why.find_first_not_of(" \t\r\n"));
        why.erase(why.find_last_not_of(" \t\r\n") + 1);
        ctx->d->messages.push_back(path + ": " + (why.empty() ? "cannot be read" : why) + "; file ignored");
        return 0;
    }
    Merge(ctx->d, document, path);
    ctx->d->filesRead.push_back(path);
    return 0;
}

bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
bool CIEqual(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

long Version(XML_Datum* e) {
    const char* v = Attribute(e, "version");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

bool IsDuplicate(XML_Datum* e, XML_Datum* d, const char* name, const char* type) {
    if (!CIEqual(e->tag, d->tag)) return false;
    if (name != nullptr && !Equal(ChildValue(d, "name"), name)) return false;
    if (type != nullptr && !Equal(ChildValue(d, "type"), type)) return false;
    return true;
}

// Unlinks and frees one top-level element.
void Remove(Descriptions* d, XML_Datum* e) {
    XML_Datum** link = &d->root->children;
    while (*link != nullptr && *link != e) link = &(*link)->next;
    if (*link == nullptr) return;
    *link = e->next;
    e->next = nullptr;
    d->fileOf.erase(e);
    XML_Delete(e);
}

void AppendName(RDI_NameList* list, const std::string& name) {
    auto** names = static_cast<char**>(std::realloc(list->names, (list->count + 1) * sizeof(char*)));
    if (names == nullptr) return;
    list->names = names;
    list->names[list->count] = StrDup(name.c_str());
    if (list->names[list->count] != nullptr) ++list->count;
}

bool HasChildValue(XML_Datum* element, const char* tag, const char* value) {
    for (XML_Datum* c = element->children; c != nullptr; c = c->next)
        if (Equal(c->tag, tag) && CIEqual(c->value, value)) return true;
    return false;
}

bool ComponentTypesMeet(XML_Datum* a, XML_Datum* b) {
    for (XML_Datum* ca = a->children; ca != nullptr; ca = ca->next) {
        if (!Equal(ca->tag, "component")) continue;
        const char* ta = ChildValue(ca, "type");
        if (ta == nullptr) continue;
        for (XML_Datum* cb = b->children; cb != nullptr; cb = cb->next)
            if (Equal(cb->tag, "component") && CIEqual(ChildValue(cb, "type"), ta)) return true;
    }
    return false;
}

// Walks a display type's requirements; false when the chain comes back to a type on `path`.
bool RequiresLoopFree(XML_Datum* root, XML_Datum* type, std::vector<XML_Datum*>& path) {
    for (XML_Datum* p : path)
        if (p == type) return false;
    path.push_back(type);
    for (XML_Datum* c = type->children; c != nullptr; c = c->next) {
        if (!Equal(c->tag, "requires")) continue;
        XML_Datum* next = nullptr;
        for (XML_Datum* t = root->children; t != nullptr && next == nullptr; t = t->next)
            if (Equal(t->tag, "displaytype") && CIEqual(ChildValue(t, "name"), c->value)) next = t;
        if (next != nullptr && !RequiresLoopFree(root, next, path)) return false;
    }
    path.pop_back();
    return true;
}

}  // namespace

Descriptions::~Descriptions() {
    if (root != nullptr) XML_Delete(root);
}

std::string Descriptions::FileOf(const XML_Datum* node) const {
    while (node != nullptr && node->parent != nullptr && node->parent != root) node = node->parent;
    auto it = fileOf.find(node);
    return it != fileOf.end() ? it->second : std::string();
}

void Descriptions::Note(const XML_Datum* node, const std::string& text) {
    std::string file = FileOf(node);
    messages.push_back(file.empty() ? text : file + ": " + text);
}

XML_Datum* Child(XML_Datum* element, const char* tag) {
    return element != nullptr ? XML_SearchSiblings(element->children, tag) : nullptr;
}
const char* ChildValue(XML_Datum* element, const char* tag) {
    XML_Datum* c = Child(element, tag);
    return c != nullptr ? c->value : nullptr;
}
const char* Attribute(XML_Datum* element, const char* name) {
    return element != nullptr ? XML_LookupTag(element->attributes, name) : nullptr;
}

XML_Datum* FindTopLevel(XML_Datum* root, const char* kind, const char* name) {
    if (root == nullptr || kind == nullptr || name == nullptr) return nullptr;
    for (XML_Datum* e = root->children; e != nullptr; e = e->next)
        if (CIEqual(e->tag, kind) && CIEqual(ChildValue(e, "name"), name)) return e;
    return nullptr;
}

Descriptions* LoadXMLs(std::string* error) {
    auto* d = new Descriptions;
    LoadContext ctx{d, {}};
    clx_findEach(LoadXML, &ctx, ".", "TARNCONF RIVEROD", "*.xml");
    if (d->root == nullptr) {
        std::string text = "No module server configuration files found (*.xml)";
        for (const std::string& m : d->messages) text += "\n" + m;
        if (error != nullptr) *error = text;
        delete d;
        return nullptr;
    }
    CheckForDuplicates(d);
    CheckDisplayTypes(d);
    return d;
}

void CheckForDuplicates(Descriptions* d) {
    if (d == nullptr || d->root == nullptr) return;
    XML_Datum* e = d->root->children;
    while (e != nullptr) {
        const char* name = ChildValue(e, "name");
        const char* type = ChildValue(e, "type");
        if (name == nullptr && type == nullptr) {
            e = e->next;
            continue;
        }
        XML_Datum* restart = nullptr;
        for (XML_Datum* later = e->next; later != nullptr;) {
            XML_Datum* following = later->next;
            if (IsDuplicate(e, later, name, type)) {
                if (Version(later) > Version(e)) {
                    restart = e->next;
                    Remove(d, e);
                    e = nullptr;
                    break;
                }
                Remove(d, later);
            }
            later = following;
        }
        e = e != nullptr ? e->next : restart;
    }
}

void CheckDisplayTypes(Descriptions* d) {
    if (d == nullptr || d->root == nullptr) return;
    for (XML_Datum* t = d->root->children; t != nullptr;) {
        XML_Datum* next = t->next;
        if (Equal(t->tag, "displaytype")) {
            std::vector<XML_Datum*> path;
            if (!RequiresLoopFree(d->root, t, path)) {
                const char* name = ChildValue(t, "name");
                d->Note(t, std::string("display type \"") + (name ? name : "") +
                               "\" requires itself through its requires chain; refused");
                Remove(d, t);
            }
        }
        t = next;
    }
}

void FamilyLabel(const char* s, char label[8]) {
    label[0] = '\0';
    if (s == nullptr) return;
    if (strncasecmp(s, "VIREO", 5) == 0) {
        std::snprintf(label, 8, "VIREO");
        return;
    }
    if (strncasecmp(s, "BOREAL", 6) == 0 || strncasecmp(s, "BR", 2) == 0) {
        std::snprintf(label, 8, "BR");
        return;
    }
    if (strncasecmp(s, "Tarn", 4) != 0 || !std::isdigit(static_cast<unsigned char>(s[4]))) return;
    const int f = s[4] - '0';
    const char* p = s + 4;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    const char digit = s[4];
    if (c == 'V' && p[1] == 'Q') {
        if (f >= 3 && f <= 6) std::snprintf(label, 8, "Tarn%cVQ", digit);
    } else if (c == 'V') {
        if (f >= 4 && f <= 6) std::snprintf(label, 8, "Tarn%cV", digit);
    } else if (c == 'Q') {
        if (f == 8) std::snprintf(label, 8, "Tarn814");
    } else if (c == 'W') {
        if (f == 3) std::snprintf(label, 8, "Tarn325");
        if (f == 5 || f == 6) std::snprintf(label, 8, "Tarn%c", digit);
    } else if (f >= 1 && f <= 6) {
        std::snprintf(label, 8, "Tarn%c", digit);
    }
}

void GetCPUInfo(XML_Datum* root, const char* name, ProcessorInfo* info) {
    info->element = nullptr;
    info->label[0] = '\0';
    if (root == nullptr || name == nullptr || name[0] == '\0') return;
    for (XML_Datum* e = root->children; e != nullptr && info->element == nullptr; e = e->next)
        if (Equal(e->tag, "processor") && CIEqual(ChildValue(e, "name"), name)) info->element = e;
    if (info->element == nullptr) return;
    if (const char* family = ChildValue(info->element, "family")) {
        std::snprintf(info->label, sizeof info->label, "%.7s", family);
        return;
    }
    const char* core = ChildValue(info->element, "core");
    FamilyLabel(core != nullptr ? core : name, info->label);
}

void CreateNameList(XML_Datum* root, RDI_NameList* list, const char* kind, NameFilter filter, const void* argument) {
    if (root == nullptr || list == nullptr || kind == nullptr || list->count != 0 || list->names != nullptr) return;
    for (XML_Datum* e = root->children; e != nullptr; e = e->next) {
        if (!CIEqual(e->tag, kind)) continue;
        const char* name = ChildValue(e, "name");
        if (name == nullptr || name[0] == '\0') continue;
        if (filter == nullptr || filter(root, e, -1, argument) != 0) AppendName(list, name);
        XML_Datum* revisions = Child(e, "revisions");
        if (revisions == nullptr || revisions->value == nullptr) continue;
        const char* def = Attribute(revisions, "default");
        const long defaultRevision = def != nullptr ? std::strtol(def, nullptr, 10) : -1;
        for (const char* p = revisions->value; *p != '\0';) {
            char* end = nullptr;
            const long r = std::strtol(p, &end, 0);
            if (end == p) break;
            if (r != defaultRevision && (filter == nullptr || filter(root, e, static_cast<int>(r), argument) != 0)) {
                char entry[160];
                std::snprintf(entry, sizeof entry, "%s-rev%d", name, static_cast<int>(r));
                AppendName(list, entry);
            }
            p = end;
            while (*p == ',' || *p == ' ') ++p;
        }
    }
}

void DestroyNameList(RDI_NameList* list) {
    if (list == nullptr || list->names == nullptr) return;
    for (uint32_t i = 0; i < list->count; ++i) std::free(list->names[i]);
    std::free(list->names);
    list->names = nullptr;
    list->count = 0;
}

int FilterBoard(XML_Datum*, XML_Datum* element, int, const void* argument) {
    const char* processor = static_cast<const char*>(argument);
    if (processor == nullptr || processor[0] == '\0') return 1;
    const char* tag = Child(element, "core") != nullptr ? "core" : "processor";
    if (Child(element, tag) == nullptr) return 1;
    return HasChildValue(element, tag, processor) ? 1 : 0;
}

int FilterFamily(XML_Datum*, XML_Datum* element, int, const void*) {
    return Child(element, "name") != nullptr && Child(element, "family") != nullptr ? 1 : 0;
}

int FilterCpu(XML_Datum*, XML_Datum* element, int, const void* argument) {
    const auto* info = static_cast<const ProcessorInfo*>(argument);
    if (info == nullptr || info->element == nullptr) return 0;
    if (Child(element, "name") == nullptr || !HasChildValue(element, "family", info->label)) return 0;
    if (Child(info->element, "component") == nullptr) return 1;
    return ComponentTypesMeet(info->element, element) ? 0 : 1;
}

RDI_NameList* PeripheralNames(const char* processor, RDI_NameList* list) {
    Descriptions* d = LoadXMLs(nullptr);
    if (d != nullptr) {
        ProcessorInfo info;
        GetCPUInfo(d->root, processor, &info);
        if (info.element != nullptr && info.label[0] != '\0')
            CreateNameList(d->root, list, "peripheral", FilterCpu, &info);
        else if (processor != nullptr && processor[0] == '\0')
            CreateNameList(d->root, list, "peripheral", FilterFamily, nullptr);
        else
            CreateNameList(d->root, list, "peripheral", nullptr, nullptr);
        delete d;
    }
    return list->count > 0 ? list : nullptr;
}

RDI_NameList* BoardNames(const char* processor, RDI_NameList* list) {
    Descriptions* d = LoadXMLs(nullptr);
    if (d != nullptr) {
        const bool named = processor != nullptr && processor[0] != '\0';
        CreateNameList(d->root, list, "board", named ? FilterBoard : nullptr, processor);
        delete d;
    }
    return list->count > 0 ? list : nullptr;
}

}  // namespace agentmux
