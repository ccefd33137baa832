"""The built-in EDID images the supervisor writes, as a source device reads
them: edid-decode parses each golden image (base block plus its extensions)
with valid checksums, the vendor, name, version and preferred timing of its
family, and (HDMI) the CTA-861 block with its video, audio, speaker and HDMI
blocks."""
import os
import re
import subprocess
import unittest

import qeltest

GOLDEN = os.path.join(qeltest.SOURCE, "tests", "fixtures", "edid")

# image -> (EDID version, product name, preferred timing as edid-decode prints it)
IMAGES = {
    "edid_vga_1024x768": ("1.3", "QEL_VGA", "1024x768"),
    "edid_vga_1920x1200": ("1.3", "QEL_VGA", "1920x1200"),
    "edid_dvi_1920x1200": ("1.4", "QEL_DVI", "1920x1200"),
    "edid_dvi_1024x768": ("1.4", "QEL_DVI", "1024x768"),
    "edid_dvi_720p": ("1.3", "QEL_DVI", "1280x720"),
    "edid_hdmi_1920x1200": ("1.3", "QEL_HDMI", "1920x1200"),
    "edid_hdmi_1024x768": ("1.3", "QEL_HDMI", "1024x768"),
    "edid_hdmi_720p": ("1.3", "QEL_HDMI", "1280x720"),
}


class EdidImages(unittest.TestCase):
    def decode(self, name):
        data = open(os.path.join(GOLDEN, name + ".bin"), "rb").read()
        self.assertEqual(len(data), 256)
        blocks = 1 + data[126]
        if blocks == 1:
            self.assertEqual(data[128:], bytes(128), "no extension: the second half is zero")
        p = subprocess.run(["edid-decode"], input=data[:128 * blocks], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        return p.stdout.decode("utf-8", "replace")

    def test_golden_images(self):
        for name, (version, product, preferred) in IMAGES.items():
            with self.subTest(name):
                out = self.decode(name)
                self.assertNotIn("should be", out, "checksums")
                self.assertIn("EDID Structure Version & Revision: %s" % version, out)
                self.assertIn("Manufacturer: QEL", out)
                self.assertIn("Display Product Name: '%s'" % product, out)
                m = re.search(r"DTD 1:\s+(\d+x\d+)", out)
                self.assertTrue(m, out)
                self.assertEqual(m.group(1), preferred)
                if "vga" in name:
                    self.assertIn("Analog display", out)
                    self.assertIn("Made in: week 10 of 2014", out)
                else:
                    self.assertIn("Made in: week 33 of 2013", out)
                    self.assertIn("Monitor ranges (GTF): 55-75 Hz V, 15-83 kHz H, max dotclock 170 MHz", out)
                if "hdmi" in name:
                    self.assertIn("CTA-861 Extension Block", out)
                    self.assertRegex(out, r"VIC\s+4:\s+1280x720\s.*\(native\)")
                    self.assertIn("Speaker Allocation Data Block", out)
                    self.assertIn("Source physical address: 1.0.0.0", out)
                    self.assertRegex(out, r"Supported sample rates \(kHz\): 48 44.1 32")
                    self.assertEqual(len(re.findall(r"DTD [2-6]:", out)), 5, "five timings in the extension")


if __name__ == "__main__":
    unittest.main()
