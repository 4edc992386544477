#!/usr/bin/env bash
# Prepares the test prefix ($WINEPREFIX, already initialised) for windows
# that show Chinese text:
# - a free CJK font (Debian's fonts-wqy-microhei) in the prefix's font
#   folder, standing in for the fonts the dialog asks for, which a fresh
#   prefix does not have (without it every Chinese character is a box);
# - window frames drawn by wine itself, since the virtual display runs no
#   window manager.
set -euo pipefail

font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
if [ ! -f "$font" ]; then
  echo "-- no CJK font at $font (package fonts-wqy-microhei): Chinese texts show as boxes"
  exit 0
fi
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp "$font" "$fonts/"

# regedit reads UTF-16 files with a byte-order mark; the face names are
# Chinese.
reg="$(mktemp "${TMPDIR:-/tmp}/velinor-fonts.XXXXXX.reg")"
python3 - "$reg" <<'PY'
import sys
face = "WenQuanYi Micro Hei"
names = ["新宋体", "NSimSun", "宋体", "SimSun", "MS Shell Dlg", "MS Shell Dlg 2"]
lines = ["Windows Registry Editor Version 5.00", "",
         r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]"]
lines += ['"%s"="%s"' % (n, face) for n in names]
lines += ["", r"[HKEY_CURRENT_USER\Software\Wine\X11 Driver]", '"Decorated"="N"', '"Managed"="N"', ""]
with open(sys.argv[1], "w", encoding="utf-16") as f:
    f.write("\r\n".join(lines))
PY
wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1
wineserver -w
rm -f "$reg"
echo "-- CJK font installed in the prefix (WenQuanYi Micro Hei)"
