/*
 * Checks the engine's extension-to-media-type table from four sides: each listed extension
 * resolves to something, a fixed set of extensions resolves to exactly the given media types, a
 * sample of common formats carries its registered type, and lookup is an exact, case-sensitive,
 * whole-string match. A last test runs the fixed-type check on four threads at once. Lookup is
 * called statically and gives an empty result for anything it does not know, which the tests check
 * with empty() or by comparing against "".
 */
#include "engine/QOVAMimeTable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using TavroQOVA::QOVAMimeTable;

namespace {

// Every extension the engine must know.
const char* const kAllExtensions[] = {
    "323",         "IVF",      "aac",     "aaf",     "aca",     "accdb",  "accde", "accdt",
    "acx",         "adf",      "adz",     "afm",     "ai",      "aif",    "aifc",  "aiff",
    "application", "art",      "asd",     "asf",     "asi",     "asm",    "asr",   "asx",
    "atom",        "au",       "avi",     "axs",     "bas",     "bcpio",  "bin",   "bmp",
    "bz2",         "c",        "cab",     "calx",    "cat",     "cdf",    "cer",   "chm",
    "class",       "clp",      "cmx",     "cnf",     "cod",     "cpio",   "cpp",   "cr2",
    "crd",         "crl",      "crt",     "cs-cnf",  "csh",     "css",    "csv",   "cur",
    "dcr",         "deploy",   "der",     "dib",     "dir",     "disco",  "dll",   "dlm",
    "doc",         "docm",     "docx",    "dot",     "dotm",    "dotx",   "dsp",   "dtd",
    "dvi",         "dwf",      "dwp",     "dxr",     "eml",     "emz",    "eot",   "eps",
    "etx",         "evy",      "exe",     "f4v",     "fdf",     "fif",    "fla",   "flr",
    "flv",         "gadget",   "gg",      "gif",     "gtar",    "gz",     "h",     "hdf",
    "hdml",        "hhc",      "hhk",     "hhp",     "hlp",     "hqx",    "hta",   "htaccess",
    "htc",         "htm",      "html",    "htt",     "hxt",     "ico",    "ics",   "ief",
    "iii",         "inf",      "ini",     "ins",     "iso",     "isp",    "jar",   "java",
    "jck",         "jcz",      "jfif",    "jp2",     "jpb",     "jpe",    "jpeg",  "jpg",
    "js",          "jsx",      "kml",     "kmz",     "latex",   "lha",    "lit",   "lpk",
    "lsf",         "lsx",      "lzh",     "m13",     "m14",     "m1v",    "m3u",   "m4v",
    "man",         "manifest", "map",     "mdb",     "mdp",     "me",     "mht",   "mhtml",
    "mid",         "midi",     "mix",     "mmf",     "mno",     "mny",    "mov",   "movie",
    "mp2",         "mp3",      "mp4",     "mpa",     "mpe",     "mpeg",   "mpg",   "mpp",
    "mpv2",        "ms",       "msi",     "mso",     "mvb",     "mvc",    "nc",    "nef",
    "nsc",         "nws",      "ocx",     "oda",     "odc",     "ods",    "one",   "onea",
    "onepkg",      "onetmp",   "onetoc",  "onetoc2", "p10",     "p12",    "p7b",   "p7c",
    "p7m",         "p7r",      "p7s",     "pbm",     "pct",     "pcx",    "pcz",   "pdf",
    "pfb",         "pfm",      "pfx",     "pgm",     "pko",     "pma",    "pmc",   "pml",
    "pmr",         "pmw",      "png",     "pnm",     "pnz",     "pot",    "potm",  "potx",
    "ppam",        "ppm",      "pps",     "ppsm",    "ppsx",    "ppt",    "pptm",  "pptx",
    "prf",         "prm",      "prx",     "ps",      "psm",     "psp",    "pub",   "qt",
    "qtl",         "qxd",      "ra",      "ram",     "rar",     "ras",    "rf",    "rgb",
    "rm",          "rmi",      "roff",    "rp-lib",  "rp-skin", "rp2",    "rp9",   "rpm",
    "rtf",         "rtx",      "sc-skin", "scd",     "sct",     "sd-cnf", "sea",   "setpay",
    "setreg",      "sgml",     "sh",      "shar",    "sit",     "sldm",   "sldx",  "smd",
    "smi",         "smx",      "smz",     "snd",     "snp",     "spc",    "spl",   "src",
    "ssm",         "sst",      "stl",     "sv4cpio", "sv4crc",  "swf",    "t",     "tar",
    "tcl",         "tex",      "texi",    "texinfo", "tgz",     "thmx",   "thn",   "tif",
    "tiff",        "toc",      "torrent", "tr",      "trm",     "tsv",    "ttf",   "txt",
    "u32",         "uls",      "ustar",   "vbs",     "vcf",     "vcs",    "vdx",   "vml",
    "vsd",         "vss",      "vst",     "vsto",    "vsw",     "vsx",    "vtx",   "wav",
    "wax",         "wbmp",     "wcm",     "wdb",     "wdgt",    "widget", "wks",   "wm",
    "wma",         "wmd",      "wmf",     "wml",     "wmlc",    "wmls",   "wmlsc", "wmp",
    "wmv",         "wmx",      "wmz",     "wps",     "wri",     "wrl",    "wrz",   "wsdl",
    "wvx",         "x",        "xaf",     "xaml",    "xap",     "xbap",   "xbm",   "xdr",
    "xla",         "xlam",     "xlc",     "xlm",     "xls",     "xlsb",   "xlsm",  "xlsx",
    "xlt",         "xltm",     "xltx",    "xlw",     "xml",     "xof",    "xpm",   "xps",
    "xsd",         "xsf",      "xsl",     "xslt",    "xsn",     "xtp",    "xwd",   "z",
    "zip"};

// The media types fixed for the service; the rest follow the usual registrations.
const struct {
  // Expected media type, compared for exact equality with what Lookup returns.
  const char* mediaType;
  // Every extension that must map to mediaType; an extension listed in two rows would be expected
  // to give two different types, so each belongs in one row only.
  std::vector<const char*> extensions;
} kFixedTypes[] = {
    {"application/octet-stream",
     {"aaf", "aca",    "adf", "adz",  "afm", "asd", "asi", "bin", "cab", "chm", "csv",
      "cur", "deploy", "dsp", "dwp",  "emz", "eot", "exe", "fla", "hhk", "hhp", "ics",
      "inf", "ini",    "iso", "java", "jpb", "lha", "lpk", "lzh", "mdp", "mix", "msi",
      "mso", "ocx",    "pcx", "pcz",  "pfb", "pfm", "prm", "prx", "psm", "psp", "qxd",
      "rar", "sea",    "smi", "snp",  "thn", "toc", "ttf", "u32", "xsn", "xtp"}},
    {"text/xml", {"disco", "dtd", "mno", "vml", "wsdl", "xml", "xsd", "xsf", "xsl", "xslt"}},
    {"text/plain", {"asm", "bas", "c", "cnf", "cpp", "h", "htaccess", "map", "txt", "vcs", "xdr"}},
    {"video/mpeg", {"m1v", "mp2", "mpa", "mpe", "mpeg", "mpg", "mpv2"}},
    {"application/onenote", {"one", "onea", "onepkg", "onetmp", "onetoc", "onetoc2"}},
    {"application/vnd.visio", {"vsd", "vss", "vst", "vsw", "vsx", "vtx"}},
    {"application/vnd.ms-excel", {"xla", "xlc", "xlm", "xls", "xlt", "xlw"}},
    {"x-world/x-vrml", {"flr", "wrl", "wrz", "xaf", "xof"}},
    {"application/x-perfmon", {"pma", "pmc", "pml", "pmr", "pmw"}},
    {"video/x-ms-asf", {"asf", "asr", "asx", "nsc"}},
    {"message/rfc822", {"eml", "mht", "mhtml", "nws"}},
    {"application/vnd.ms-works", {"wcm", "wdb", "wks", "wps"}},
    {"application/msaccess", {"accdb", "accde", "accdt"}},
    {"application/x-x509-ca-cert", {"cer", "crt", "der"}},
    {"application/x-director", {"dcr", "dir", "dxr"}},
    {"text/html", {"htm", "html", "hxt"}},
    {"image/jpeg", {"jpe", "jpeg", "jpg"}},
    {"application/x-msmediaview", {"m13", "m14", "mvb"}},
    {"audio/mid", {"mid", "midi", "rmi"}},
    {"application/vnd.ms-powerpoint", {"pot", "pps", "ppt"}},
    {"application/x-troff", {"roff", "t", "tr"}},
    {"audio/x-smd", {"smd", "smx", "smz"}},
    {"text/h323", {"323"}},
    {"video/x-ivf", {"IVF"}},
    {"application/postscript", {"ai"}},
    {"image/x-eps", {"eps"}},
    {"image/x-dcraw", {"cr2"}},
    {"image/x-nikon-nef", {"nef"}},
    {"application/javascript", {"js"}},
    {"text/jscript", {"jsx"}},
    {"application/pdf", {"pdf"}},
    {"image/png", {"png"}},
    {"audio/mpeg", {"mp3"}},
    {"video/mp4", {"mp4"}},
    {"application/rtf", {"rtf"}},
    {"application/x-shockwave-flash", {"swf"}},
    {"application/x-sh", {"sh"}},
    {"application/zip", {"zip"}},
    {"application/x-compress", {"z"}},
    {"application/directx", {"x"}},
    {"image/vnd.rn-realflash", {"rf"}},
    {"application/vnd.fdf", {"fdf"}},
    {"video/x-f4v", {"f4v"}},
    {"video/x-flv", {"flv"}},
    {"application/vnd.ms-powerpoint.slide.macroEnabled.12", {"sldm"}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
};

// Only checks that a lookup is non-empty, so it catches extensions the table lacks but not wrong
// types; exact types are checked by the next two tests.
TEST(MimeTableTest, EveryExtensionOfTheListIsKnown) {
  // Pins the list length, so an entry added to or removed from kAllExtensions without updating the
  // count fails here instead of silently changing coverage.
  EXPECT_EQ(sizeof(kAllExtensions) / sizeof(kAllExtensions[0]), 369u);
  // The extension is streamed into the failure message so a miss names the extension that failed.
  for (const char* extension : kAllExtensions)
    EXPECT_FALSE(QOVAMimeTable::Lookup(extension).empty()) << extension;
}

// Walks every row of kFixedTypes; for example each of the 54 extensions in the first row must give
// exactly application/octet-stream, not merely some non-empty type.
TEST(MimeTableTest, FixedMediaTypesAreExact) {
  for (const auto& row : kFixedTypes)
    for (const char* extension : row.extensions)
      EXPECT_EQ(QOVAMimeTable::Lookup(extension), row.mediaType) << extension;
}

// Spot-checks extensions that kFixedTypes leaves out, such as docx and gif, each against the
// complete media-type string Lookup must return.
TEST(MimeTableTest, CommonFormatsCarryTheirRegisteredTypes) {
  const struct {
    const char* extension;
    const char* mediaType;
  } cases[] = {
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"doc", "application/msword"},
      {"gif", "image/gif"},
      {"tif", "image/tiff"},
      {"css", "text/css"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mov", "video/quicktime"},
      {"wav", "audio/wav"},
      {"atom", "application/atom+xml"},
      {"kml", "application/vnd.google-earth.kml+xml"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QOVAMimeTable::Lookup(c.extension), c.mediaType) << c.extension;
}

// Feeds strings that differ from a known key by case, by a leading dot, by surrounding spaces, by
// one byte too few or too many, or by an embedded NUL, and expects an empty result for each; known
// keys are then looked up so the rejections cannot come from a lookup that finds nothing at all.
TEST(MimeTableTest, LookupIsExactAndCaseSensitive) {
  // Held as std::string rather than const char* so entries with embedded NUL bytes keep their full
  // length; as C strings the five-byte entry would end right after pdf and the single-NUL entry
  // would be empty.
  const std::string unknown[] = {
      "PDF",
      "Pdf",
      "ivf",
      "",
      ".pdf",
      "pdf ",
      " pdf",
      "pd",
      "pdfx",
      "zzz",
      "\xFF",
      std::string("pdf\0x", 5),  // must not match its prefix "pdf"
      std::string("\0", 1),
  };
  // Each must give exactly the empty string, so a lookup that trims, lowercases or stops at a NUL
  // byte fails here.
  for (const std::string& extension : unknown)
    EXPECT_EQ(QOVAMimeTable::Lookup(extension), "") << extension;
  // Upper-case IVF is a real key while ivf above is not, which shows case is kept on both sides of
  // the comparison.
  EXPECT_EQ(QOVAMimeTable::Lookup("IVF"), "video/x-ivf");
  EXPECT_EQ(QOVAMimeTable::Lookup("pdf"), "application/pdf");
  // First and last keys in byte order: the search reaches both ends.
  EXPECT_EQ(QOVAMimeTable::Lookup("323"), "text/h323");
  EXPECT_EQ(QOVAMimeTable::Lookup("zip"), "application/zip");
}

// Lookup is called from four threads with no locking in the test; a lookup that races on shared
// state shows up as a mismatch count above zero.
TEST(MimeTableTest, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  // One counter per thread, indexed by t, so each thread writes only its own element and the
  // counters need no atomics.
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value so each thread keeps its own index after the loop moves on;
    // mismatches is shared by reference and stays alive because every thread is joined below.
    threads.emplace_back([t, &mismatches] {
      for (const auto& row : kFixedTypes)
        for (const char* extension : row.extensions)
          if (QOVAMimeTable::Lookup(extension) != row.mediaType) ++mismatches[t];
    });
  }
  // All threads are joined before the counts are read, which also orders their increments before
  // these reads.
  for (std::thread& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
