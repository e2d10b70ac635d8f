// ppdbuild: writes the processor driver image (.ppd) of a core profile.
//
//   ppdbuild --list
//   ppdbuild [--big-endian | --little-endian] --profile NAME --output FILE
//   ppdbuild [--big-endian | --little-endian] --all --dir DIRECTORY
//
// The default byte order is little-endian. Files are written under a temporary name and
// renamed, so a reader never sees half an image.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/core_profile.h"

namespace {

// Returns exit status 2, which sets a wrong command line apart from a failed build or write,
// status 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: ppdbuild --list\n"
                 "       ppdbuild [--big-endian|--little-endian] --profile NAME --output FILE\n"
                 "       ppdbuild [--big-endian|--little-endian] --all --dir DIRECTORY\n");
    return 2;
}

// Builds the whole image in memory before it touches the disk, so a profile that cannot be built
// leaves an existing file at path as it was.
bool WriteImage(const coreprofiles::CoreProfile& profile, ppdbuild::ByteOrder order, const std::string& path) {
    const ppdbuild::BuildResult r = ppdbuild::BuildPpdImage(profile, order);
    if (!r.ok()) {
        std::fprintf(stderr, "ppdbuild: %s: %s\n", profile.header.name.c_str(), r.error.c_str());
        return false;
    }
    // The temporary file sits beside the target, so the rename stays within one directory:
    // out/a.ppd is first written as out/a.ppd.tmp.
    const std::string tmp = path + ".tmp";
    {
        // The stream lives in its own block so that the file is closed before it is renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(r.image.data()), static_cast<std::streamsize>(r.image.size()));
        if (!out) {
            std::fprintf(stderr, "ppdbuild: cannot write %s\n", tmp.c_str());
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::fprintf(stderr, "ppdbuild: cannot rename %s: %s\n", tmp.c_str(), ec.message().c_str());
        // The message is printed first, because this call overwrites ec.
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // When both byte order options are given, the last one counts.
    ppdbuild::ByteOrder order = ppdbuild::ByteOrder::kLittle;
    std::string profileName, output, dir;
    bool all = false, list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. Returns false when the option is the last argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--big-endian")
            order = ppdbuild::ByteOrder::kBig;
        else if (a == "--little-endian")
            order = ppdbuild::ByteOrder::kLittle;
        else if (a == "--list")
            list = true;
        else if (a == "--all")
            all = true;
        else if (a == "--profile") {
            if (!value(&profileName)) return Usage();
        } else if (a == "--output") {
            if (!value(&output)) return Usage();
        } else if (a == "--dir") {
            if (!value(&dir)) return Usage();
        } else
            return Usage();
    }
    // The list needs no other option and takes precedence over --all and --profile.
    if (list) {
        for (const coreprofiles::CoreProfile* p : coreprofiles::AllCoreProfiles())
            std::printf("%s\n", p->header.name.c_str());
        return 0;
    }
    if (all) {
        // A single profile and --all exclude each other, and --all needs to know the directory.
        if (dir.empty() || !profileName.empty()) return Usage();
        bool ok = true;
        // WriteImage stands left of && so that it runs for each profile even after one has failed;
        // with the operands swapped, the first failure would skip the rest. A profile named X goes
        // to X.ppd in the directory.
        for (const coreprofiles::CoreProfile* p : coreprofiles::AllCoreProfiles())
            ok = WriteImage(*p, order, (std::filesystem::path(dir) / (p->header.name + ".ppd")).string()) && ok;
        return ok ? 0 : 1;
    }
    if (profileName.empty() || output.empty()) return Usage();
    const coreprofiles::CoreProfile* p = coreprofiles::FindCoreProfile(profileName);
    // An unknown name is reported as a failure with status 1, not as a usage error.
    if (!p) {
        std::fprintf(stderr, "ppdbuild: no core profile named %s\n", profileName.c_str());
        return 1;
    }
    return WriteImage(*p, order, output) ? 0 : 1;
}
