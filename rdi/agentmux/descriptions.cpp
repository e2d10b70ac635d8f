// The module server's description files and name lists.
#include "rdi/agentmux/descriptions.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "clx/findeach.h"
#include "clx/stringx.h"
#include "platform/bounded_file.h"

namespace agentmux {

namespace {

// No description file is near these sizes: beyond them a file is refused with a message rather
// than read into memory (each byte becomes several in the tree).
constexpr size_t kMaxDescriptionFileBytes = 8u << 20;
constexpr size_t kMaxDescriptionBytes = 16u << 20;

const char* const kKnownTopLevel[] = {"processor", "board",  "peripheral", "dcell",
                                      "rditarget", "module", "displaytype"};

bool KnownTopLevel(const char* tag) {
    for (const char* k : kKnownTopLevel)
        if (tag != nullptr && std::strcmp(tag, k) == 0) return true;
    return false;
}

// The document-type mark in one of the first two lines, each read as a line reader with room
// for 127 characters would read it (a longer line is read in pieces).
bool Marked(const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < 2 && at < text.size(); ++i) {
        size_t n = 0;
        while (n < 127 && at + n < text.size())
            if (text[at + n++] == '\n') break;
        if (text.substr(at, n).find("<!DOCTYPE tarnperip") != std::string::npos) return true;
        at += n;
    }
    return false;
}

struct LoadContext {
    Descriptions* d;
    std::set<std::string> namesRead;  // upper-cased file names
    size_t bytesRead = 0;             // of every file read so far
};

std::string Upper(const char* text) {
    std::string s = text;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Moves the top-level elements of one parsed file into the merged tree.
void Merge(Descriptions* d, XML_Datum* document, const std::string& path) {
    XML_Datum* firstNew = nullptr;
    if (d->root == nullptr) {
        d->root = document;
        XML_Datum* rest = document->next;
        document->next = nullptr;
        if (rest != nullptr) XML_Delete(rest);
        firstNew = d->root->children;
    } else {
        XML_Datum* tail = d->root->children;
        while (tail != nullptr && tail->next != nullptr) tail = tail->next;
        for (XML_Datum* c = document->children; c != nullptr; c = c->next) c->parent = d->root;
        firstNew = document->children;
        if (tail != nullptr)
            tail->next = document->children;
        else
            d->root->children = document->children;
        document->children = nullptr;
        XML_Delete(document);
    }
    for (XML_Datum* c = firstNew; c != nullptr; c = c->next) {
        d->fileOf[c] = path;
        if (!KnownTopLevel(c->tag)) d->Note(c, std::string("unknown element <") + (c->tag ? c->tag : "") + "> ignored");
    }
}

int LoadXML(void* context, const char* directory, const char* name) {
    auto* ctx = static_cast<LoadContext*>(context);
    if (ctx->namesRead.count(Upper(name)) != 0) return 0;
    std::string path = std::string(directory) + "/" + name;
    pp::BoundedFile file;
    std::string text;
    if (!file.Open(path, pp::FileLimits{kMaxDescriptionFileBytes}) || !file.ReadAll(&text)) {
        // A file that cannot be opened is passed over; one that is not a plain file of a
        // sensible size is named.
        if (file.Error() != pp::FileError::kCannotOpen) ctx->d->messages.push_back(file.Message() + "; file ignored");
        return 0;
    }
    if (!Marked(text)) return 0;
    if (ctx->bytesRead + text.size() > kMaxDescriptionBytes) {
        ctx->d->messages.push_back(path + ": the description files together are larger than " +
                                   std::to_string(kMaxDescriptionBytes) + " bytes; file ignored");
        return 0;
    }
    ctx->bytesRead += text.size();
    FILE* f = fmemopen(text.data(), text.size(), "rb");
    if (f == nullptr) return 0;
    XML_Reader reader;
    XML_Datum* document = reader.Parse(f, nullptr);
    std::fclose(f);
    ctx->namesRead.insert(Upper(name));
    if (document == nullptr) {
        // A broken file is left out; what the other files describe still loads.
        // The parser's text comes with space around it; the message is one line.
        std::string why = reader.Error();
        why.erase(
            0, why.find_first_not_of(" \t\r\n") == std::string::npos ? why.size() : why.find_first_not_of(" \t\r\n"));
        why.erase(why.find_last_not_of(" \t\r\n") + 1);
        ctx->d->messages.push_back(path + ": " + (why.empty() ? "cannot be read" : why) + "; file ignored");
        return 0;
    }
    if (reader.Truncation()[0] != '\0') {
        // A file cut short may lack what its later part would have said: left out, and named.
        ctx->d->messages.push_back(path + ": " + reader.Truncation() + "; file ignored");
        XML_Delete(document);
        return 0;
    }
    Merge(ctx->d, document, path);
    ctx->d->filesRead.push_back(path);
    return 0;
}

// The folders searched: each absolute folder named by TARNCONF, then by RIVEROD. The working
// directory is never searched (a file left there by anyone would be read), nor a relative entry,
// which names a folder under it.
std::string SearchPath() {
    std::string path;
    for (const char* variable : {"TARNCONF", "RIVEROD"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        for (const char* p = value; *p != '\0';) {
            const char* end = std::strchr(p, ':');
            const std::string entry = end != nullptr ? std::string(p, end) : std::string(p);
            if (!entry.empty() && entry[0] == '/') path += (path.empty() ? "" : ":") + entry;
            if (end == nullptr) break;
            p = end + 1;
        }
    }
    return path;
}

bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
bool CIEqual(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

long Version(XML_Datum* e) {
    const char* v = Attribute(e, "version");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

// Unlinks and frees the top-level elements of the set, in one pass.
void RemoveAll(Descriptions* d, const std::set<XML_Datum*>& gone) {
    if (gone.empty()) return;
    XML_Datum** link = &d->root->children;
    while (*link != nullptr) {
        XML_Datum* e = *link;
        if (gone.count(e) == 0) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        e->next = nullptr;
        d->fileOf.erase(e);
        XML_Delete(e);
    }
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

// The top-level elements that may duplicate one another, each in the lists of its keys: by its
// kind (any case) with its name, with its type, and with both. Each list keeps document order.
class DuplicateIndex {
public:
    explicit DuplicateIndex(XML_Datum* root) {
        size_t position = 0;
        for (XML_Datum* e = root->children; e != nullptr; e = e->next) {
            position_[e] = position++;
            ForEachKey(e, [&](const Key& k) { lists_[k].emplace(position_[e], e); });
        }
    }
    // The first element after e that duplicates e, or null: same kind, and the same name when e
    // has one and the same type when e has one.
    XML_Datum* NextDuplicate(XML_Datum* e) {
        const char* name = ChildValue(e, "name");
        const char* type = ChildValue(e, "type");
        const Key key{Upper(e->tag != nullptr ? e->tag : ""), name != nullptr ? name : "", type != nullptr ? type : "",
                      (name != nullptr ? 1 : 0) | (type != nullptr ? 2 : 0)};
        auto list = lists_.find(key);
        if (list == lists_.end()) return nullptr;
        auto later = list->second.upper_bound(position_[e]);
        return later != list->second.end() ? later->second : nullptr;
    }
    void Forget(XML_Datum* e) {
        ForEachKey(e, [&](const Key& k) { lists_[k].erase(position_[e]); });
        position_.erase(e);
    }

private:
    // kind, name, type and which of the two the key holds (1 name, 2 type, 3 both).
    using Key = std::tuple<std::string, std::string, std::string, int>;
    template <typename F>
    static void ForEachKey(XML_Datum* e, F&& f) {
        const char* name = ChildValue(e, "name");
        const char* type = ChildValue(e, "type");
        const std::string kind = Upper(e->tag != nullptr ? e->tag : "");
        if (name != nullptr) f(Key{kind, name, "", 1});
        if (type != nullptr) f(Key{kind, "", type, 2});
        if (name != nullptr && type != nullptr) f(Key{kind, name, type, 3});
    }
    std::unordered_map<XML_Datum*, size_t> position_;
    std::map<Key, std::map<size_t, XML_Datum*>> lists_;
};

// The display types by name (any case), the first of each name.
std::unordered_map<std::string, XML_Datum*> DisplayTypesByName(XML_Datum* root) {
    std::unordered_map<std::string, XML_Datum*> byName;
    for (XML_Datum* t = root->children; t != nullptr; t = t->next) {
        const char* name = Equal(t->tag, "displaytype") ? ChildValue(t, "name") : nullptr;
        if (name != nullptr) byName.emplace(Upper(name), t);
    }
    return byName;
}

// The display types in document order and, for each, the types it requires (by number).
struct RequiresGraph {
    std::vector<XML_Datum*> types;
    std::vector<std::vector<size_t>> edges;
    std::vector<bool> selfLoop;
};

RequiresGraph MakeRequiresGraph(XML_Datum* root) {
    const auto byName = DisplayTypesByName(root);
    RequiresGraph g;
    std::unordered_map<XML_Datum*, size_t> number;
    for (XML_Datum* t = root->children; t != nullptr; t = t->next)
        if (Equal(t->tag, "displaytype")) {
            number[t] = g.types.size();
            g.types.push_back(t);
        }
    g.edges.resize(g.types.size());
    g.selfLoop.assign(g.types.size(), false);
    for (size_t i = 0; i < g.types.size(); ++i)
        for (XML_Datum* c = g.types[i]->children; c != nullptr; c = c->next) {
            if (!Equal(c->tag, "requires") || c->value == nullptr) continue;
            auto target = byName.find(Upper(c->value));
            if (target == byName.end()) continue;
            const size_t j = number[target->second];
            if (j == i) g.selfLoop[i] = true;
            g.edges[i].push_back(j);
        }
    return g;
}

// The strongly connected components of the graph (Tarjan's algorithm with an explicit stack of
// (type, next edge)): `found` gets each component as it is completed.
template <typename Found>
void Components(const RequiresGraph& g, Found&& found) {
    constexpr size_t kUnseen = SIZE_MAX;
    const size_t n = g.types.size();
    std::vector<size_t> index(n, kUnseen), low(n, 0), stack;
    std::vector<bool> onStack(n, false);
    std::vector<std::pair<size_t, size_t>> walk;
    size_t counter = 0;
    auto enter = [&](size_t v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        onStack[v] = true;
        walk.emplace_back(v, 0);
    };
    auto finish = [&](size_t v) {
        std::vector<size_t> component;
        size_t w;
        do {
            w = stack.back();
            stack.pop_back();
            onStack[w] = false;
            component.push_back(w);
        } while (w != v);
        found(component);
    };
    for (size_t start = 0; start < n; ++start) {
        if (index[start] != kUnseen) continue;
        enter(start);
        while (!walk.empty()) {
            auto& [v, edge] = walk.back();
            if (edge < g.edges[v].size()) {
                const size_t w = g.edges[v][edge++];
                if (index[w] == kUnseen)
                    enter(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            const size_t done = v;
            walk.pop_back();
            if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
            if (low[done] == index[done]) finish(done);
        }
    }
}

// The display types that lie on a requires cycle (a type that requires itself, directly or
// through others): components of more than one type, and types that require themselves.
// Linear in types and requirements.
std::set<XML_Datum*> TypesOnCycles(XML_Datum* root) {
    const RequiresGraph g = MakeRequiresGraph(root);
    std::set<XML_Datum*> onCycles;
    Components(g, [&](const std::vector<size_t>& component) {
        if (component.size() > 1 || g.selfLoop[component[0]])
            for (size_t m : component) onCycles.insert(g.types[m]);
    });
    return onCycles;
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

void Descriptions::NoteAt(const XML_Datum* node, const std::string& text) {
    const XML_Datum* at = node;
    while (at != nullptr && at->line == 0) at = at->parent;
    const std::string file = FileOf(node);
    if (at == nullptr || file.empty()) return Note(node, text);
    messages.push_back(file + ":" + std::to_string(at->line) + ": " + text);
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
    const std::string path = SearchPath();
    if (!path.empty()) clx_findEachOnPath(LoadXML, &ctx, path.c_str(), "*.xml", nullptr);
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
    // In document order, each element against the later ones: a later duplicate of no greater
    // version goes; one of a greater version removes the element itself, and the walk goes on
    // with the element that followed it. What goes is marked first and unlinked in one pass.
    DuplicateIndex index(d->root);
    std::set<XML_Datum*> gone;
    for (XML_Datum* e = d->root->children; e != nullptr; e = e->next) {
        if (gone.count(e) != 0) continue;
        while (XML_Datum* later = index.NextDuplicate(e)) {
            XML_Datum* loser = Version(later) > Version(e) ? e : later;
            index.Forget(loser);
            gone.insert(loser);
            if (loser == e) break;
        }
    }
    RemoveAll(d, gone);
}

void CheckDisplayTypes(Descriptions* d) {
    if (d == nullptr || d->root == nullptr) return;
    const std::set<XML_Datum*> refused = TypesOnCycles(d->root);
    for (XML_Datum* t = d->root->children; t != nullptr; t = t->next) {
        if (refused.count(t) == 0) continue;
        const char* name = ChildValue(t, "name");
        d->Note(t, std::string("display type \"") + (name ? name : "") +
                       "\" requires itself through its requires chain; refused");
    }
    RemoveAll(d, refused);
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
