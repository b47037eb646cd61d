// Device names that the request handler never opens, and the names near them
// that stay ordinary files.
#include <gtest/gtest.h>

#include "plugin/devicenames.h"

// Each path must be reported as a device whatever its folder, letter case or extension. Both slash
// directions separate folders, and a path with no folder at all counts too.
TEST(DeviceNames, ReservedNamesInAnyFolderCaseAndExtension) {
  // The superscript digits appear both as UTF-8 (C2 B9) and as the single byte B9. In "/con .txt"
  // what precedes the dot is "con " and the trailing space must not hide the device.
  for (const char *path : {"/con",
                           "/NUL.txt",
                           "/aux.html",
                           "/COM1.txt",
                           "/lpt1",
                           "/sub/con.txt",
                           "/PRN",
                           "/com0",
                           "/Com9.js",
                           "/LPT0.png",
                           "/lpt9.tar.gz",
                           "/conin$",
                           "/CONOUT$.txt",
                           "/nUl",
                           "C:\\root/con",
                           "/sub\\aux.txt",
                           "/con.",
                           "/con ",
                           "/con .txt",
                           "/nul:",
                           "/aux:stream",
                           "/com\xC2\xB9",
                           "/LPT\xC2\xB2.txt",
                           "/com\xC2\xB3",
                           "/COM\xB9",
                           "/lpt\xB2.txt",
                           "/Com\xB3 .html",
                           "C:\\r\xE9s\\LPT\xB9",
                           "con",
                           "root/dir/Prn.html"}) {
    EXPECT_TRUE(wendal_names_device(path)) << path;
  }
}

TEST(DeviceNames, NamesNearThemAreFiles) {
  // Only the last component counts, so "/con/index.html" is a file, and so is "/a.con", whose stem
  // is "a". "/lpt\xE2\x82\xB9" ends in the byte B9, but as part of a longer UTF-8 character, not a
  // superscript one.
  for (const char *path :
       {"/",          "",       "/index.html", "/console.txt", "/com10.txt",       "/com",
        "/lpt.txt",   "/comx",  "/nul_x.html", "/xcon",        "/con/index.html",  "/a.con",
        "/sub/aux2",  "/conin", "/conout.txt", "/ con",        "/com\xC2\xB4",     "/com\xC2",
        "/lpt1x.txt", "/c:on",  "/com\xB4",    "/com\xB9\xB9", "/lpt\xE2\x82\xB9", "/com\xB9x"}) {
    EXPECT_FALSE(wendal_names_device(path)) << path;
  }
  // A null path must give false.
  EXPECT_FALSE(wendal_names_device(nullptr));
}
