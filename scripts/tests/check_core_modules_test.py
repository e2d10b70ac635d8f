#!/usr/bin/env python3
"""The agent core's module checker on small trees: what it flags, what it lets through."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_core_modules  # noqa: E402

REGISTRY = "constexpr FamilyLine kFamilies[] = {\n    {'7', &Table, &Caps, Chips},\n};\n"
CHIPS = """inline constexpr ChipRecord Family_ChipRecords[] = {
    {.name = "Tarn999", .firstRevision = 0, .lastRevision = 2, .errata = 1},
    {.name = "Wren", .namePrefix = true, .lastRevision = 0xFFFFFFFFu, .properties = 2},
};
"""


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


def check(files):
    """The checker's findings on a tree of the base files and `files` (path -> text)."""
    tree = {"agent/drivers/registry.cpp": REGISTRY, "agent/drivers/family/family_chips.h": CHIPS}
    tree.update(files)
    with tempfile.TemporaryDirectory(prefix="core_modules_") as root:
        os.makedirs(os.path.join(root, "agent", "core"))
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return check_core_modules.check(root)


class CheckCoreModulesTest(unittest.TestCase):
    def test_a_tree_in_layer_order_passes(self):
        errors = check({
            "agent/core/base/state.h": "",
            "agent/core/memory/memory.h": inc("agent/core/base/state.h"),
            "agent/core/memory/memory.cpp": inc("agent/core/memory/memory.h"),
            "agent/core/points/points.cpp": inc("agent/core/memory/memory.h") + "void I(S& seams) { seams.hook = F; }\n",
            "agent/core/exec/run.cpp": "int R(S& seams) { return seams.hook(st); }\n",
            "agent/core/info/texts.cpp": 'const char* k = "Values on Wren";  // a Tarn999 in a comment\n',
        })
        self.assertEqual(errors, [])

    def test_a_header_that_hides_a_circle_of_units_is_found(self):
        # No file includes itself back, but a.cpp needs b and b.cpp needs a.
        errors = check({
            "agent/core/edge/a.h": "",
            "agent/core/edge/a.cpp": inc("agent/core/edge/a.h", "agent/core/edge/b.h"),
            "agent/core/edge/b.h": "",
            "agent/core/edge/b.cpp": inc("agent/core/edge/b.h", "agent/core/edge/a.h"),
        })
        self.assertEqual([e for e in errors if e.startswith("include cycle:")], [])
        self.assertEqual(len([e for e in errors if e.startswith("include cycle of units:")]), 1, errors)

    def test_a_hook_called_from_below_its_installer_is_refused(self):
        errors = check({
            "agent/core/exec/hooks.cpp": "void I(S& seams) { seams.suspend = Suspend; }\n",
            "agent/core/memory/memory.cpp": "int R(S* st) { if (st->seams.suspend != nullptr) return 1; }\n",
            "agent/core/session/session.cpp": "int C(S* st) { return st->seams.suspend(st); }\n",
        })
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("agent/core/memory/memory.cpp:1: module 'memory' calls the hook suspend", errors[0])
        self.assertIn("higher module 'exec'", errors[0])

    def test_chip_names_in_literals_are_refused(self):
        cases = [
            ('if (strcasecmp(name, "tarn999") == 0) return 1;', True),   # a whole name, in any case
            ('Message("Warning: Tarn999 rev 0-2 may skip it");', True),  # named inside a text
            ('return strncmp(chip, "Wren", 4) == 0;', True),              # a prefix record's name
            ('const char* n = "WrenX1";', True),                          # ... or a name it covers
            ('const char* n = "Tarn9990";', False),                       # another name
            ('Text("cache vectors on Wren");', False),                    # the family in a text
            ('int x = 1;  // "Tarn999" in a comment', False),
        ]
        for line, refused in cases:
            with self.subTest(line=line):
                errors = check({"agent/core/info/info.cpp": line + "\n"})
                self.assertEqual(bool(errors), refused, errors)
                if refused:
                    self.assertIn("agent/core/info/info.cpp:1: names the chip", errors[0])

    def test_a_family_named_outside_its_own_records_is_refused(self):
        caps = {"agent/drivers/ember/ember_caps.h": 'inline constexpr FamilyCaps Ember_Caps{.typeName = "Ember 2"};\n'}
        cases = [
            ("agent/core/info/info.cpp", "int x;  // an Ember2 core stops early\n", True),  # comments too
            ("agent/core/base/state.h", "uint32_t ember2Vectors[18];\n", True),
            ("agent/config/settings.cpp", 'Lookup(block, "EMBER2_DELAYS");\n', True),
            ("agent/config_sheet/page_processor.cpp", 'Group("Ember2 handler options");\n', True),
            ("agent/config_sheet/ember2_dialog.cpp", 'Title("Ember2 Vector Settings");\n', False),  # its own
            ("agent/core/info/codes.inc", '{416, "RDIInfo_GetEmber2Address", 33, 0},\n', False),  # the RDI's
            ("agent/core/info/info.cpp", "int ember21 = 0;\n", False),  # another name
            ("agent/drivers/ember/ember_open.cpp", "int ember2Delays;\n", False),  # the family's own folder
        ]
        for path, text, refused in cases:
            with self.subTest(path=path, text=text):
                errors = check({**caps, path: text})
                self.assertEqual(bool(errors), refused, errors)
                if refused:
                    self.assertIn(f"{path}:1: names the core family", errors[0])

    def test_a_service_slot_named_after_a_family_or_chip_is_refused(self):
        caps = {"agent/drivers/ember/ember_caps.h": 'inline constexpr FamilyCaps Ember_Caps{.typeName = "Ember2"};\n'}
        cases = [
            ("agent/drivers/agent_services.h", "    void (*ember2Vectors)(uint32_t* v);\n", True),
            ("agent/drivers/agent_services.h", "    uint32_t (*tarn999Base)();\n", True),  # a chip's
            ("agent/core/base/host_services.h", "    virtual void VectorsOnEmber2() const = 0;\n", True),
            ("agent/drivers/agent_services.h", "    void (*familySettings)(const F* f, uint32_t* v);\n", False),
            ("agent/drivers/agent_services.h", "    // the Ember2 handler's settings come through here\n", False),
        ]
        for path, text, refused in cases:
            with self.subTest(path=path, text=text):
                errors = [e for e in check({**caps, path: text}) if "names the core family" not in e]
                self.assertEqual(bool(errors), refused, errors)
                if refused:
                    self.assertIn(f"{path}:1:", errors[0])
                    self.assertIn("is named after a family or a chip", errors[0])


if __name__ == "__main__":
    unittest.main()
