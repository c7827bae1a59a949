#!/usr/bin/env python3
"""The resources of the built program: resources_test.py TOVIK.exe VERSION OBJDUMP.

Graphical subsystem; icon group 32512 with six 32-bit PNG images of 16 to 256
pixels; the five version strings; the manifest's three requests."""
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

program, version, objdump = sys.argv[1:4]
failures = []


def check(what, ok):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def resource(*selector):
    return subprocess.run(["wrestool", "-x", "--raw", *selector, program],
                          check=True, capture_output=True).stdout


headers = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
check("graphical subsystem", re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", headers, re.M) is not None)
check("terminal-server aware", re.search(r"^\s+TERMINAL_SERVICE_AWARE", headers, re.M) is not None)

# The group names its images by id; each image is a resource of type 3.
group = resource("--type=14", "--name=32512")
check("icon group 32512", len(group) >= 6)
reserved, kind, count = struct.unpack_from("<HHH", group)
check("six images in the group", kind == 1 and count == 6)
sizes = []
for i in range(count):
    width, height, colors, _, planes, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
    image = resource("--type=3", f"--name={image_id}")
    png = image.startswith(b"\x89PNG\r\n\x1a\n")
    side_w, side_h, depth, color_type = struct.unpack_from(">IIBB", image, 16) if png else (0, 0, 0, 0)
    check(f"image {image_id} is a PNG of {side_w}x{side_h}, 8-bit RGBA, 32 bpp in the group",
          png and side_w == side_h and depth == 8 and color_type == 6 and bits == 32)
    sizes.append(side_w)
check("sizes 16, 24, 32, 48, 64 and 256", sorted(sizes) == [16, 24, 32, 48, 64, 256])

info = resource("--type=16").decode("utf-16-le", errors="replace")
for key, value in [("CompanyName", "tovik"), ("FileDescription", "TOVIK"), ("ProductName", "TOVIK"),
                   ("FileVersion", version), ("ProductVersion", version)]:
    found = re.search(key + "\x00+([^\x00]*)\x00", info)
    check(f'version string {key} "{value}"', found is not None and found.group(1) == value)

manifest = ET.fromstring(resource("--type=24"))
ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
      "ws": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
controls = [a for a in manifest.iterfind("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
            if a.get("name") == "Microsoft.Windows.Common-Controls"]
check("manifest: common controls version 6",
      len(controls) == 1 and controls[0].get("version", "").startswith("6.0."))
aware = manifest.find("v3:application/v3:windowsSettings/ws:longPathAware", ns)
check("manifest: long-path aware", aware is not None and aware.text.strip() == "true")
level = manifest.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
check("manifest: the invoker's execution level", level is not None and level.get("level") == "asInvoker")

ns["w5"] = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
ns["c"] = "urn:schemas-microsoft-com:compatibility.v1"
awareness = manifest.find("v3:application/v3:windowsSettings/ws:dpiAwareness", ns)
check("manifest: per-monitor v2 DPI awareness first",
      awareness is not None and awareness.text.split(",")[0].strip() == "PerMonitorV2")
legacy = manifest.find("v3:application/v3:windowsSettings/w5:dpiAware", ns)
check("manifest: per-monitor DPI awareness for older systems", legacy is not None and legacy.text.strip() == "true/pm")
systems = [s.get("Id") for s in manifest.iterfind("c:compatibility/c:application/c:supportedOS", ns)]
check("manifest: supports Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in systems)

sys.exit(1 if failures else 0)
