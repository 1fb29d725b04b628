// Skyrim SE item, magic, actor, object, visual, audio and data records written with the library's
// writer decode under the built-in package: every subrecord of each record lands on a schema node
// (none unknown or out of place), every payload decodes in full, validation finds no grammar or
// payload fault, and the values read back are the ones written. Each record type is written with
// all the subrecords its format has, once per size or form-version variant, in a plain and in a
// localized plugin (lstrings then hold string ids).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"

using namespace orvex::test;

namespace {

// One record to write. `subrecords` is a space-separated list of `SIG=payload` (or a bare `SIG`
// for an empty payload) and `@GROUP` shorthands; a payload is a comma-separated list of parts:
//   N          N zero bytes
//   b:V h:V    u8, u16 (V decimal or 0x hex; negative allowed)
//   u:V i:V    u32, i32
//   f:V        float32
//   z / z:T    zstring "Text" / "T"
//   l / l:T    lstring: "T" inline, a string id in a localized plugin
//   s:T        the bytes of T, unterminated
//   mt         model information (a header of four counts and one texture; one texture before
//              form version 40)
//   ms         alternate textures (one entry)
//   vmad       a script block with one script and no properties
//   ctda       a condition (GetWantBlocking == 1.0 on the subject)
struct RecordFixture {
    // Unique name of the fixture. It keys the cached results and starts every failure message, so
    // two fixtures with one label would keep only the later result.
    const char* label;
    // The four-character record signature. It also picks the group the record is written into, one
    // group for each distinct signature.
    const char* signature;
    // Form version stamped on the written record. PayloadWriter reads it too, so below 40 the mt
    // part shrinks to a bare texture entry.
    std::uint16_t form_version;
    // Record header flags, passed unchanged to orvex_writable_record_new.
    std::uint32_t flags;
    // Token list that subrecords_of expands. Subrecords are written in this order, so decoding and
    // validation see them in the order given here.
    const char* subrecords;
};

// The groups of subrecords many records share.
const std::map<std::string, std::string>& shorthands() {
    // Function-local static, built on the first call and shared by every later expansion.
    // Expansion goes only one level deep: the tokens of an entry are used as written, so an entry
    // naming another @ shorthand would reach the four-character check in subrecords_of and throw.
    static const std::map<std::string, std::string> m = {
        {"@OBND", "OBND=h:1,h:2,h:3,h:4,h:5,h:6"},
        {"@KW", "KSIZ=u:2 KWDA=u:0x0001E717,u:0x000A8668"},
        {"@MODEL", "MODL=z:Model.nif MODT=mt MODS=ms"},
        {"@MODEL2", "MOD2=z:Model2.nif MO2T=mt MO2S=ms"},
        {"@MODEL3", "MOD3=z:Model3.nif MO3T=mt MO3S=ms"},
        {"@MODEL4", "MOD4=z:Model4.nif MO4T=mt MO4S=ms"},
        {"@MODEL5", "MOD5=z:Model5.nif MO5T=mt MO5S=ms"},
        {"@DEST", "DEST=i:100,b:1,b:1,2 DSTD=b:50,b:0,b:1,b:4,i:2,u:0x800,u:0x801,i:3 DMDL=z:Broken.nif DMDT=mt DMDS=ms DSTF"},
        {"@ICON", "ICON=z:Icon.dds MICO=z:Icon2.dds"},
        {"@VMAD", "VMAD=vmad"},
        {"@EFFECT", "EFID=u:0x0003EB15 EFIT=f:10,u:5,u:30 CTDA=ctda"},
        {"@COND", "CTDA=ctda"},
        {"@ITEM", "CNTO=u:0x0000000F,i:25 COED=u:0x00013794,u:2,f:0.5"},
    };
    // Returned by reference, so callers compare find() against end() of this same map.
    return m;
}

// Splits on one separator and drops empty parts, so doubled, leading or trailing separators add
// nothing. "a  b" split on ' ' gives {"a", "b"}, and an empty string gives an empty vector.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The `<=` lets one more pass run when start sits exactly at the end. The npos break below
    // then ends the loop after the last part.
    while (start <= s.size()) {
        const std::size_t end = s.find(sep, start);
        // With no separator left, the rest of the string is taken. Otherwise end - start
        // characters are taken, so "h:1,h:2" from start 0 gives "h:1".
        const std::string_view part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) out.emplace_back(part);
        if (end == std::string_view::npos) break;
        // Steps past the separator. start may now equal size, which the loop condition still
        // admits.
        start = end + 1;
    }
    return out;
}

// Base 0 lets stoll read "0x0001E717" as hex and "25" as decimal, but a leading 0 would make the
// text octal. A sign is allowed, and non-numeric text throws std::invalid_argument.
std::int64_t number(const std::string& v) { return std::stoll(v, nullptr, 0); }

// Turns one payload string into bytes, part by part, in the order listed. The string-id counter is
// held by reference, so every lstring of one record draws from a single sequence, whichever
// subrecord it sits in.
class PayloadWriter {
public:
    // next_string_id must outlive the writer. subrecords_of keeps both as locals of one call.
    PayloadWriter(bool localized, std::uint16_t form_version, std::uint32_t& next_string_id)
        : localized_(localized), form_version_(form_version), next_string_id_(next_string_id) {}

    // Parts are appended in order with nothing between them, so the payload length is the sum of
    // the part sizes: "u:25,f:0.5" gives 8 bytes.
    Bytes payload(const std::string& text) {
        Bytes out;
        for (const auto& part : split(text, ',')) append(out, item(part));
        return out;
    }

private:
    // Dispatches on the text before the first colon. The argument is everything after that colon,
    // later colons included, and is empty when there is no colon.
    Bytes item(const std::string& part) {
        const auto colon = part.find(':');
        const std::string kind = part.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : part.substr(colon + 1);
        // An all-digit kind is a count of zero bytes: "DNAM=12" writes 12 zero bytes, and
        // "308,u:0" starts with 308 of them. This test runs first, so no named kind may consist
        // only of digits.
        if (kind.find_first_not_of("0123456789") == std::string::npos) return Bytes(std::size_t(std::stoul(kind)), 0);
        // Values are narrowed by plain casts, which keep the low bits: b:-10 becomes 0xF6 and
        // b:255 becomes 0xFF. The SNDR row reads the first back as -10.
        if (kind == "b") return u8s({std::uint8_t(number(arg))});
        // h:0xFFFF and h:-1 give the same two bytes. IPCT's Unknown member reads them back as -1.
        if (kind == "h") return le16(std::uint16_t(number(arg)));
        // u and i share one path, with the value cast to 32 bits. i:-1 writes four 0xFF bytes, and
        // u:4000000000 is below 2^32 so it keeps its value.
        if (kind == "u" || kind == "i") return le32(std::uint32_t(number(arg)));
        // The argument is parsed with std::stof, so an unparsable float throws just as a bad
        // integer does.
        if (kind == "f") return lef32(std::stof(arg));
        // A bare z writes the text "Text". "z:" with nothing after the colon writes an empty
        // zstring instead.
        if (kind == "z") return zstr(colon == std::string::npos ? "Text" : arg);
        // In a localized plugin the text is dropped and the counter's value is written, then the
        // counter is incremented. With the counter starting at 1, ALCH's FULL=l:Potion gets 1 and
        // its later DESC=l gets 2, which are the values its localized rows expect.
        if (kind == "l") return localized_ ? le32(next_string_id_++) : zstr(colon == std::string::npos ? "Text" : arg);
        // No terminator is added, so s:RUN writes exactly three bytes. DOBJ uses this for its
        // four-letter codes inside DNAM.
        if (kind == "s") return str(arg);
        if (kind == "mt") {
            // One texture entry: two 32-bit values around four bytes holding 'd', 'd', 's' and a
            // zero. The MISC form version 38 row reads the two values back as 287454020 and
            // 1432778632, the decimal forms of 0x11223344 and 0x55667788.
            const Bytes texture = cat({le32(0x11223344), u8s({'d', 'd', 's', 0}), le32(0x55667788)});
            // Below form version 40 the texture is written alone, with nothing in front. MISC form
            // version 38 checks that layout.
            if (form_version_ < 40) return texture;
            // From version 40 on, five 32-bit values (4, 1, 0, 0, 0) are written before the same
            // 12-byte texture, giving 32 bytes in all.
            return cat({le32(4), le32(1), le32(0), le32(0), le32(0), texture});
        }
        // A 1, then one entry: the length 4 followed by the four unterminated bytes of "Body", a
        // FormID, and a trailing 0.
        if (kind == "ms") return cat({le32(1), le32(4), str("Body"), le32(0x00012345), le32(0)});
        // The 6 written just before "Script" equals that name's length. The name follows
        // unterminated, then a zero byte and a zero u16.
        if (kind == "vmad") return cat({le16(5), le16(2), le16(1), le16(6), str("Script"), u8s({0}), le16(0)});
        // The same fixed bytes for every CTDA. Only the float 1.0 and the final all-ones u32
        // differ from zero.
        if (kind == "ctda")
            return cat({u8s({0, 0, 0, 0}), lef32(1.0f), le16(0), le16(0), le32(0), le32(0), le32(0), le32(0),
                        le32(0xFFFFFFFF)});
        // Any other kind, a typo included, aborts the expansion of the whole record.
        throw std::invalid_argument("unknown payload part " + part);
    }

    // Chooses between an inline zstring and a string id for every l part.
    bool localized_;
    // Read only by the mt part, to choose between the short and the long layout.
    std::uint16_t form_version_;
    // The caller's counter. It advances once for each l part in a localized plugin and is left
    // alone otherwise.
    std::uint32_t& next_string_id_;
};

// Items.
const RecordFixture kItems[] = {
    {"ALCH", "ALCH", 44, 0, "EDID=z:PotionHealth @OBND FULL=l:Potion @KW DESC=l @MODEL @DEST @ICON YNAM=u:0x0003C7BA ZNAM=u:0x0003C7BB ETYP=u:0x00013753 DATA=f:0.5 ENIT=u:25,u:0x20000,u:0,f:0.25,u:0x000B6435 @EFFECT @EFFECT"},
    {"AMMO", "AMMO", 44, 0, "EDID=z:Arrow @OBND FULL=l @MODEL @ICON @DEST YNAM=u:1 ZNAM=u:2 DESC=l @KW DATA=u:0x0003BE11,u:2,f:12,u:3,f:0.1 ONAM=l"},
    {"AMMO 16-byte data", "AMMO", 40, 0, "EDID=z:OldArrow @OBND FULL=l MODL=z:Arrow.nif MODT=mt DESC=l DATA=u:0x0003BE11,u:1,f:9,u:2"},
    {"APPA", "APPA", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @ICON @DEST YNAM=u:1 ZNAM=u:2 QUAL=u:2 DESC=l DATA=u:75,f:2"},
    {"ARMA BOD2", "ARMA", 44, 0, "EDID=z:Addon BOD2=u:0x4,u:1 RNAM=u:0x13746 DNAM=b:1,b:2,b:2,b:0,h:3,b:5,b:6,f:0.5 @MODEL2 @MODEL3 @MODEL4 @MODEL5 NAM0=u:1 NAM1=u:2 NAM2=u:3 NAM3=u:4 MODL=u:0x13741 MODL=u:0x13742 SNDD=u:5 ONAM=u:6"},
    {"ARMA BODT", "ARMA", 43, 0, "EDID=z BODT=u:0x4,b:0x10,3,u:2 RNAM=u:0x13746 DNAM=12 MOD2=z:Male.nif MO2T=mt"},
    {"ARMO BOD2", "ARMO", 44, 0, "EDID=z:Cuirass @VMAD @OBND FULL=l EITM=u:0x10 EAMT=h:500 @MODEL2 @ICON @MODEL4 ICO2=z MIC2=z BOD2=u:0x4,u:1 @DEST YNAM=u:1 ZNAM=u:2 BMCT=z ETYP=u:3 BIDS=u:4 BAMT=u:5 RNAM=u:0x19 @KW DESC=l MODL=u:0x0001A2B3 MODL=u:0x0001A2B4 DATA=i:125,f:30 DNAM=i:2500 TNAM=u:0x12E49"},
    {"ARMO BODT 12", "ARMO", 43, 0, "EDID=z @OBND BODT=u:0x4,b:0,3,u:1 RNAM=u:0x19 DESC=l MODL=u:0x1A2B3 DATA=i:1,f:1 DNAM=i:100"},
    {"ARMO BODT 8", "ARMO", 43, 0, "EDID=z @OBND BODT=u:0x4,b:0,3 RNAM=u:0x19 DESC=l MODL=u:0x1A2B3 DATA=i:1,f:1 DNAM=i:100"},
    {"BOOK skill", "BOOK", 44, 0, "EDID=z:SkillBook @VMAD @OBND FULL=l @MODEL @ICON DESC=l @DEST YNAM=u:1 ZNAM=u:2 @KW DATA=b:1,b:0,2,i:10,u:50,f:1 INAM=u:0x00027DC2 CNAM=l"},
    {"BOOK spell", "BOOK", 44, 0, "EDID=z:SpellTome @OBND FULL=l @MODEL DESC=l @KW DATA=b:4,b:0,2,u:0x0002B96B,u:40,f:1 INAM=u:3 CNAM=l"},
    {"COBJ", "COBJ", 44, 0, "EDID=z:Recipe COCT=u:2 @ITEM @ITEM @COND @COND CNAM=u:0x00013982 BNAM=u:0x00088105 NAM1=h:3"},
    {"INGR", "INGR", 44, 0, "EDID=z @VMAD @OBND FULL=l @KW @MODEL @ICON @DEST ETYP=u:1 YNAM=u:1 ZNAM=u:2 DATA=u:5,f:0.1 ENIT=i:5,u:1 @EFFECT @EFFECT @EFFECT @EFFECT"},
    {"KEYM", "KEYM", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @ICON @DEST YNAM=u:1 ZNAM=u:2 @KW DATA=u:0,f:0"},
    {"LIGH", "LIGH", 44, 0, "EDID=z:Torch @VMAD @OBND @MODEL @DEST FULL=l @ICON DATA=i:12,u:512,b:255,b:128,b:64,b:0,u:0x402,f:1,f:90,f:0.5,f:1.5,f:0,f:0,u:10,f:1 FNAM=f:1 SNAM=u:0x0001F8A7"},
    {"MISC", "MISC", 44, 0, "EDID=z:Gem @VMAD @OBND FULL=l:Gem @MODEL @ICON @DEST YNAM=u:1 ZNAM=u:2 @KW DATA=u:100,f:0.25"},
    {"MISC form version 38", "MISC", 38, 0, "EDID=z @OBND FULL=l @MODEL DATA=u:5,f:1"},
    {"NOTE", "NOTE", 44, 0, "EDID=z @VMAD @OBND @MODEL FULL=l DATA=b:1 @ICON ONAM=u:0x800 ONAM=u:0x801 XNAM=z YNAM=u:1 ZNAM=u:2 SNAM=u:3 TNAM=l"},
    {"SCRL", "SCRL", 44, 0, "EDID=z @OBND FULL=l @KW MDOB=u:1 ETYP=u:2 DESC=l @MODEL @DEST YNAM=u:1 ZNAM=u:2 DATA=u:50,f:0.5 SPIT=u:10,u:0,u:0,f:0.5,u:1,u:2,u:0,f:0,u:0 @EFFECT"},
    {"SLGM", "SLGM", 44, 0, "EDID=z @OBND FULL=l @MODEL @ICON @DEST YNAM=u:6 ZNAM=u:7 @KW DATA=u:100,f:0.5 SOUL=b:3 SLCP=b:4 NAM0=u:0x2E4E2"},
    {"WEAP", "WEAP", 44, 0, "EDID=z:Sword @VMAD @OBND FULL=l @MODEL @ICON EITM=u:1 EAMT=h:800 @DEST ETYP=u:2 BIDS=u:3 BAMT=u:4 YNAM=u:5 ZNAM=u:6 @KW DESC=l @MODEL3 NNAM=z:WeaponNode INAM=u:7 WNAM=u:8 SNAM=u:9 XNAM=u:10 NAM7=u:11 TNAM=u:12 UNAM=u:13 NAM9=u:14 NAM8=u:15 DATA=u:25,f:9,h:7 DNAM=b:1,3,f:1,f:1.5,h:0x40,2,f:0,u:0,b:0,b:0,b:1,b:0,f:0,f:100,u:0,u:0x100,f:0,f:0,f:0,f:0,f:0,u:0,u:0,u:0,i:6,u:0,u:0,i:-1,u:0,f:1.5 CRDT=h:3,2,f:1,b:1,7,u:0x10,u:0 VNAM=u:1 CNAM=u:0x12EB7"},
    {"WEAP 16-byte crit", "WEAP", 40, 0, "EDID=z @OBND FULL=l MODL=z:Old.nif MODT=mt DESC=l DATA=u:1,f:1,h:1 DNAM=100 CRDT=h:5,2,f:2,b:1,3,u:0x10 VNAM=u:0"},
};

// Magic.
const RecordFixture kMagic[] = {
    {"ARTO", "ARTO", 44, 0, "EDID=z @OBND @MODEL DNAM=u:1"},
    {"DUAL", "DUAL", 44, 0, "EDID=z @OBND DATA=u:1,u:2,u:3,u:4,u:5,u:0x3F"},
    {"EFSH", "EFSH", 44, 0, "EDID=z ICON=z ICO2=z NAM7=z NAM8=z NAM9=z DATA=400"},
    {"EFSH 308-byte data", "EFSH", 40, 0, "EDID=z ICON=z ICO2=z NAM7=z DATA=308"},
    {"EFSH 312-byte data", "EFSH", 40, 0, "EDID=z ICON=z ICO2=z NAM7=z DATA=u:0x80,u:5,u:1,u:3,b:255,b:128,b:0,b:0,224,u:0x0003C7BC,60,u:0x00012345"},
    {"EFSH 344-byte data", "EFSH", 40, 0, "EDID=z ICON=z ICO2=z NAM7=z DATA=308,u:0,b:10,b:20,b:30,b:0,4,f:1.5,20"},
    {"EFSH 396-byte data", "EFSH", 43, 0, "EDID=z ICON=z ICO2=z NAM7=z DATA=344,f:2,44,f:4"},
    {"EFSH 400-byte data", "EFSH", 44, 0, "EDID=z ICON=z ICO2=z NAM7=z DATA=384,u:0x10002,8,u:7"},
    {"ENCH", "ENCH", 44, 0, "EDID=z:Ench @OBND FULL=l ENIT=i:100,u:1,u:2,i:500,u:2,u:6,f:0,u:0,u:0x0010F9A2 @EFFECT"},
    {"ENCH 32-byte data", "ENCH", 37, 0, "EDID=z @OBND FULL=l ENIT=i:100,u:1,u:2,i:500,u:2,u:6,f:0,u:0 @EFFECT"},
    {"EXPL", "EXPL", 44, 0, "EDID=z @OBND FULL=l @MODEL EITM=u:1 MNAM=u:2 DATA=u:1,u:2,u:3,u:4,u:5,u:6,f:1,f:50,f:200,f:100,f:0.5,u:1,u:2"},
    {"EXPL 48-byte data", "EXPL", 40, 0, "EDID=z @OBND DATA=u:1,u:2,u:3,u:4,u:5,u:6,f:1,f:50,f:200,f:100,f:0.5,u:1"},
    {"EXPL 44-byte data", "EXPL", 40, 0, "EDID=z @OBND DATA=u:1,u:2,u:3,u:4,u:5,u:6,f:1,f:50,f:200,f:100,f:0.5"},
    {"EXPL 40-byte data", "EXPL", 40, 0, "EDID=z @OBND DATA=u:1,u:2,u:3,u:4,u:5,u:6,f:1,f:50,f:200,f:100"},
    {"HAZD", "HAZD", 44, 0, "EDID=z @OBND FULL=l @MODEL MNAM=u:1 DATA=u:5,f:30,f:1,f:100,f:0,u:1,u:2,u:3,u:4,u:5"},
    {"IPCT", "IPCT", 44, 0, "EDID=z @MODEL DATA=f:1,u:2,f:80,f:5,u:1,b:1,b:2,h:0xFFFF DODT=f:1,f:2,f:3,f:4,f:5,f:6,f:7,b:1,b:2,b:3,b:0,b:1,b:2,b:3,b:4 DNAM=u:1 ENAM=u:2 SNAM=u:3 NAM1=u:4 NAM2=u:5"},
    {"IPDS", "IPDS", 44, 0, "EDID=z PNAM=u:1,u:2 PNAM=u:3,u:4"},
    {"MGEF summon", "MGEF", 44, 0, "EDID=z:SummonEffect @VMAD FULL=l MDOB=u:1 @KW DATA=u:0x1,f:2.5,u:0x0002D1E5,i:19,i:-1,h:1,h:0x7463,u:0,f:0,u:0,u:0,u:0,u:0,f:0,f:0,f:0,f:0.5,u:18,i:-1,u:0,u:0,u:1,u:2,i:-1,u:0,u:0,u:0,f:1,u:0,f:1,u:0,u:0x0001F0A1,u:0x0001F0A2,u:0,u:0,u:0,u:1,f:0,f:0 ESCE=u:0x0003E1 SNDD=u:1,u:0x3F000,u:3,u:0x3F001 DNAM=l CTDA=ctda"},
    {"MGEF value modifier", "MGEF", 44, 0, "EDID=z:FortifyEffect DATA=u:0,f:1,u:0x0007A2F7,i:-1,i:-1,u:0,u:0,f:0,u:0,u:0,u:0,u:0,f:0,f:0,f:0,f:0.25,u:0,i:24,u:0,u:0,u:0,u:0,i:26,u:0,u:0,u:0,f:0,u:0,f:0,u:0,u:0,u:0,u:0,u:0,u:0,u:0,f:0,f:0 DNAM=l"},
    {"PERK", "PERK", 44, 0, "EDID=z:Perk @VMAD FULL=l DESC=l @ICON @COND DATA=b:0,b:1,b:1,b:1,b:0 NNAM=u:1 "
                            "PRKE=b:0,b:0,b:0 DATA=u:0x0003372B,b:10,3 PRKF "
                            "PRKE=b:1,b:0,b:0 DATA=u:0x00058F80 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:0,b:2,b:1 PRKC=b:0 CTDA=ctda EPFT=b:1 EPFD=f:1.5 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:5,b:5,b:1 EPFT=b:2 EPFD=u:0x41200000,f:0.5 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:4,b:4,b:1 EPFT=b:2 EPFD=f:1,f:2 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:9,b:1,b:1 EPFT=b:3 EPFD=u:0x00FF PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:14,b:1,b:3 EPFT=b:4 EPF2=l:Pick EPF3=h:1,h:0 EPFD=u:0x00F1 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:51,b:1,b:2 EPFT=b:5 EPFD=u:0x00F2 PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:22,b:1,b:1 EPFT=b:6 EPFD=z:fSetting PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:81,b:1,b:1 EPFT=b:7 EPFD=l:Label PRKF "
                            "PRKE=b:2,b:0,b:0 DATA=b:10,b:1,b:1 EPFT=b:0 PRKF"},
    {"PERK 4-byte data", "PERK", 40, 0, "EDID=z DESC=l DATA=b:0,b:2,b:1,b:1"},
    {"PROJ", "PROJ", 44, 0, "EDID=z @OBND FULL=l @MODEL @DEST DATA=h:0x4,h:2,f:1,f:2000,f:10000,u:1,u:2,f:0,f:0,f:0,u:3,u:4,f:0,f:0,f:0,u:5,u:6,u:7,f:0,f:10,f:0,f:0,u:8,u:9 NAM1=z:Flash.nif NAM2=mt VNAM=u:1"},
    {"PROJ 80-byte data", "PROJ", 40, 0, "EDID=z @OBND DATA=h:0x4,h:2,f:1,f:2000,f:10000,u:1,u:2,f:0,f:0,f:0,u:3,u:4,f:0,f:0,f:0,u:5,u:6,u:7,f:0,f:10,f:0 NAM1=z:Flash.nif"},
    {"SHOU", "SHOU", 44, 0, "EDID=z FULL=l MDOB=u:1 DESC=l SNAM=u:1,u:2,f:10 SNAM=u:3,u:4,f:20 SNAM=u:5,u:6,f:30"},
    {"SPEL", "SPEL", 44, 0, "EDID=z:Spell @OBND FULL=l @KW MDOB=u:1 ETYP=u:2 DESC=l SPIT=u:10,u:0,u:0,f:0.5,u:1,u:2,u:0,f:0,u:0 @EFFECT @EFFECT"},
    {"WOOP", "WOOP", 44, 0, "EDID=z FULL=l TNAM=l"},
};

// Actors.
const RecordFixture kActors[] = {
    {"ASTP", "ASTP", 44, 0, "EDID=z MPRT=z:Father FPRT=z:Mother MCHT=z:Son FCHT=z:Daughter DATA=u:1"},
    {"AVIF", "AVIF", 44, 0, "EDID=z FULL=l DESC=l ANAM=z CNAM=u:1 AVSK=f:1,f:0,f:1.5,f:0 PNAM=u:1 FNAM=u:0 XNAM=u:2 YNAM=u:3 HNAM=f:0.5 VNAM=f:0.25 SNAM=u:4 CNAM=u:1 CNAM=u:2 INAM=u:0 PNAM=u:2 FNAM=u:0 XNAM=u:2 YNAM=u:3 HNAM=f:0.5 VNAM=f:0.25 SNAM=u:4 INAM=u:1"},
    {"BPTD", "BPTD", 44, 0, "EDID=z @MODEL BPTN=l BPNN=z BPNT=z BPNI=z BPND=84 NAM1=z NAM4=z NAM5=mt BPTN=l BPNN=z BPNT=z BPNI=z BPND=84 NAM1=z NAM4=z NAM5=mt RAGA=u:1"},
    {"CLAS", "CLAS", 44, 0, "EDID=z FULL=l DESC=l ICON=z DATA=36"},
    {"CSTY", "CSTY", 44, 0, "EDID=z CSGD=f:1,f:2,f:3,f:4,f:5,f:6,f:7,f:8,f:9,f:10 CSMD=8 CSME=32 CSCR=16 CSLR=4 CSFL=32 DATA=u:1"},
    {"CSTY short", "CSTY", 40, 0, "EDID=z CSGD=f:1,f:2 CSME=28 CSCR=8 CSLR=4 CSFL=4 DATA=u:0"},
    {"CSTY 32-byte general", "CSTY", 40, 0, "EDID=z CSGD=32"},
    {"EQUP", "EQUP", 44, 0, "EDID=z PNAM=u:0x13F42,u:0x13F43 DATA=u:1"},
    {"EYES", "EYES", 44, 0, "EDID=z FULL=l ICON=z DATA=b:1"},
    {"FACT", "FACT", 44, 0, "EDID=z:Faction FULL=l XNAM=u:0x0001BCC0,i:-10,u:1 XNAM=u:0x0001BCC1,i:20,u:3 DATA=u:0x4001 JAIL=u:1 WAIT=u:2 STOL=u:3 PLCN=u:4 CRGR=u:5 JOUT=u:6 CRVA=b:1,b:1,h:1000,h:40,h:5,h:25,h:0,f:0.5,h:100,h:1000 RNAM=u:0 MNAM=l FNAM=l RNAM=u:1 MNAM=l FNAM=l VEND=u:7 VENC=u:8 VENV=h:0,h:24,u:0,b:0,b:0,2 PLVD=u:0,u:0x0001A26F,i:0 CITC=u:1 CTDA=ctda"},
    {"FACT crime 16", "FACT", 30, 0, "EDID=z DATA=u:0 CRVA=b:1,b:1,h:1000,h:40,h:5,h:25,h:0,f:0.5 PLVD=u:3,u:0,i:5"},
    {"FACT crime 12", "FACT", 30, 0, "EDID=z DATA=u:0 CRVA=b:1,b:1,h:1000,h:40,h:5,h:25,h:0 PLVD=u:4,u:0x0003F3E8,i:0"},
    {"HDPT", "HDPT", 44, 0, "EDID=z FULL=l @MODEL DATA=b:1 PNAM=u:1 HNAM=u:0x800 HNAM=u:0x801 NAM0=u:0 NAM1=z:Head.tri NAM0=u:1 NAM1=z:Chargen.tri TNAM=u:1 CNAM=u:2 RNAM=u:3"},
    {"MOVT", "MOVT", 44, 0, "EDID=z MNAM=z:Default SPED=f:1,f:2,f:3,f:4,f:5,f:6,f:7,f:8,f:9,f:10,f:3.1415927 INAM=f:1,f:2,f:3"},
    {"MOVT 40-byte speeds", "MOVT", 40, 0, "EDID=z MNAM=z SPED=40"},
    {"NPC_", "NPC_", 44, 0, "EDID=z:Guard @VMAD @OBND ACBS=u:0x1,h:10,h:0,h:5,h:1,h:0,h:50,h:0,h:0,h:0,h:0 SNAM=u:0x0002816E,b:1,3 SNAM=u:0x0002816F,b:0,3 INAM=u:1 VTCK=u:2 TPLT=u:3 RNAM=u:0x13746 SPCT=u:2 SPLO=u:1 SPLO=u:2 @DEST WNAM=u:4 ANAM=u:5 ATKR=u:6 ATKD=44 ATKE=z:attackStart ATKD=44 ATKE=z:bashStart SPOR=u:1 OCOR=u:2 GWOR=u:3 ECOR=u:4 PRKZ=u:1 PRKR=u:0x000BE126,b:1,3 COCT=u:2 @ITEM @ITEM AIDT=20 PKID=u:1 PKID=u:2 @KW CNAM=u:0x1CE14 FULL=l:Guard SHRT=l DATA DNAM=52 PNAM=u:1 PNAM=u:2 HCLF=u:3 ZNAM=u:4 GNAM=u:5 NAM5=h:255 NAM6=f:1 NAM7=f:50 NAM8=u:2 CSDT=u:0 CSDI=u:1 CSDC=b:100 CSDT=u:1 CSDI=u:2 CSDC=b:50 CSCR=u:6 DOFT=u:7 SOFT=u:8 DPLT=u:9 CRIF=u:10 FTST=u:11 QNAM=f:0.5,f:0.25,f:0.125 NAM9=76 NAMA=i:1,i:2,i:-1,i:3 TINI=h:27 TINC=b:10,b:20,b:30,b:255 TINV=i:50 TIAS=h:-1 TINI=h:28 TINC=4 TINV=i:0 TIAS=h:0"},
    {"OTFT", "OTFT", 44, 0, "EDID=z INAM=u:0x12E46,u:0x12E47,u:0x12E48"},
    {"RACE", "RACE", 44, 0, "EDID=z:Nord FULL=l DESC=l SPCT=u:1 SPLO=u:1 WNAM=u:2 BOD2=u:0x4,u:1 @KW DATA=164 "
                            "MNAM ANAM=z:male.hkx MODT=mt FNAM ANAM=z:female.hkx MODT=mt MTNM=s:INAM MTNM=s:WALK "
                            "VTCK=u:1,u:2 DNAM=u:3,u:4 HCLF=u:5,u:6 TINL=h:2 PNAM=f:5 UNAM=f:3 ATKR=u:7 ATKD=44 ATKE=z:attack "
                            "NAM1 MNAM INDX=u:0 @MODEL FNAM INDX=u:0 @MODEL HNAM=u:0x800,u:0x801 ENAM=u:0x802 GNAM=u:8 NAM2 NAM3 MNAM @MODEL FNAM @MODEL "
                            "NAM4=u:9 NAM5=u:10 NAM7=u:11 ONAM=u:12 LNAM=u:13 NAME=z:Head NAME=z:Body MTYP=u:14 SPED=44 "
                            "VNAM=u:1 QNAM=u:15 QNAM=u:16 UNES=u:17 PHTN=z:Aah PHWT=64 PHTN=z:BigAah PHWT=64 "
                            "WKMV=u:1 RNMV=u:2 SWMV=u:3 FLMV=u:4 SNMV=u:5 SPMV=u:6 "
                            "NAM0 MNAM INDX=u:0 HEAD=u:1 MPAI=u:0 MPAV=32 RPRM=u:1 AHCM=u:2 FTSM=u:3 DFTM=u:4 "
                            "TINI=h:1 TINT=z:Tint.dds TINP=h:1 TIND=u:5 TINC=u:6 TINV=f:0.5 TIRS=h:1 @MODEL "
                            "NAM0 FNAM INDX=u:0 HEAD=u:1 MPAI=u:0 MPAV=32 RPRF=u:1 AHCF=u:2 FTSF=u:3 DFTF=u:4 "
                            "TINI=h:1 TINT=z:Tint.dds TINP=h:1 TIND=u:5 TINC=u:6 TINV=f:0.5 TIRS=h:1 @MODEL NAM8=u:18 RNAM=u:19"},
    {"RACE 128-byte data", "RACE", 40, 0, "EDID=z DESC=l BODT=u:0x4,b:0,3,u:0 DATA=128 MNAM FNAM NAM1 MNAM FNAM NAM3 MNAM FNAM"},
    // A movement type name of three letters; two phoneme targets, so two weights a slot.
    {"RACE two phoneme targets", "RACE", 44, 0, "EDID=z DESC=l BOD2=u:0x4,u:1 DATA=164 MNAM FNAM MTNM=s:RUN NAM1 MNAM FNAM NAM3 MNAM FNAM "
                                                "PHTN=z:Aah PHTN=z:BigAah PHWT=f:0.5,f:0.25 PHWT=8"},
    {"RELA", "RELA", 44, 0, "EDID=z DATA=u:1,u:2,h:3,b:0,b:0x80,u:4"},
    {"RGDL", "RGDL", 44, 0, "EDID=z NVER=u:1 DATA=14 XNAM=u:1 TNAM=u:2 RAFD=60 RAFB=h:1,h:2 RAPS=24 ANAM=z"},
    {"VTYP", "VTYP", 44, 0, "EDID=z DNAM=b:2"},
};

// Leveled lists.
const RecordFixture kLeveled[] = {
    {"LVLI", "LVLI", 44, 0, "EDID=z @OBND LVLD=b:10 LVLF=b:3 LVLG=u:1 LLCT=b:2 LVLO=h:1,2,u:0x0001397E,h:2,2 COED=u:0,u:0,f:1 LVLO=h:5,2,u:0x0001397F,h:1,2"},
    {"LVLN", "LVLN", 44, 0, "EDID=z @OBND LVLD=b:0 LVLF=b:1 LVLG=u:1 LLCT=b:1 LVLO=h:1,2,u:0x00023A8A,h:1,2 COED=u:0,u:0,f:1 @MODEL"},
    {"LVSP", "LVSP", 44, 0, "EDID=z @OBND LVLD=b:0 LVLF=b:1 LVLG=u:1 LLCT=b:2 LVLO=h:1,2,u:0x00012FCC,h:1,2 COED=u:0,u:0,f:1 LVLO=h:10,2,u:0x00012FCD,h:1,2"},
};

// Base objects.
const RecordFixture kObjects[] = {
    {"ACTI", "ACTI", 44, 0, "EDID=z:Lever @VMAD @OBND FULL=l @MODEL @DEST @KW PNAM=b:204,b:76,b:51,b:0 SNAM=u:1 VNAM=u:2 WNAM=u:3 RNAM=l FNAM=h:3 KNAM=u:4"},
    {"ADDN", "ADDN", 44, 0, "EDID=z @OBND @MODEL DATA=u:7 SNAM=u:1 DNAM=h:5,h:1"},
    {"ANIO", "ANIO", 44, 0, "EDID=z @MODEL BNAM=z"},
    {"CONT", "CONT", 44, 0, "EDID=z:Chest @VMAD @OBND FULL=l @MODEL COCT=u:2 @ITEM CNTO=u:0x0000000A,i:3 DATA=b:2,f:50 SNAM=u:1 QNAM=u:2"},
    {"DEBR", "DEBR", 44, 0, "EDID=z DATA=b:50,z:Debris01.nif,b:1 MODT=mt DATA=b:25,z:Debris02.nif,b:0"},
    {"DOOR", "DOOR", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @DEST SNAM=u:1 ANAM=u:2 BNAM=u:3 FNAM=b:2 TNAM=u:4 TNAM=u:5"},
    {"FLOR", "FLOR", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @DEST @KW PNAM=u:0 RNAM=l FNAM=h:0 PFIG=u:1 SNAM=u:2 PFPC=b:100,b:100,b:100,b:100"},
    {"FURN", "FURN", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @DEST @KW PNAM=u:0x00334CCC FNAM=h:0 KNAM=u:1 MNAM=u:0x3 WBDT=b:1,b:0 XMRK=z:Marker.nif NAM1=u:2 ENAM=u:0 NAM0=h:0,h:1 FNMK=u:3 ENAM=u:1 NAM0=h:0,h:2 FNMK=u:4 FNPR=h:1,h:2 FNPR=h:2,h:1"},
    {"GRAS", "GRAS", 44, 0, "EDID=z @OBND @MODEL DATA=32"},
    {"MSTT", "MSTT", 44, 0, "EDID=z @OBND FULL=l @MODEL @DEST DATA=b:1 SNAM=u:1"},
    {"SCOL", "SCOL", 44, 0, "EDID=z @OBND @MODEL ONAM=u:1 DATA=28 ONAM=u:2 DATA=56"},
    {"STAT", "STAT", 44, 0, "EDID=z @OBND @MODEL DNAM=f:90,u:1,b:1,3 MNAM=1040"},
    {"STAT 8-byte data", "STAT", 40, 0, "EDID=z @OBND DNAM=f:90,u:1"},
    {"TACT", "TACT", 44, 0, "EDID=z @VMAD @OBND FULL=l @MODEL @DEST @KW PNAM=u:0x00334CCC SNAM=u:1 FNAM=h:0 VNAM=u:2"},
    {"TREE", "TREE", 44, 0, "EDID=z @OBND @MODEL PFIG=u:1 SNAM=u:2 PFPC=b:1,b:2,b:3,b:4 FULL=l CNAM=48"},
};

// Visuals.
const RecordFixture kVisuals[] = {
    {"CLFM", "CLFM", 44, 0, "EDID=z FULL=l CNAM=b:255,b:128,b:0,b:0 FNAM=u:1"},
    {"COLL", "COLL", 44, 0, "EDID=z DESC=l BNAM=u:5 FNAM=b:1,b:2,b:3,b:0 GNAM=u:1 MNAM=z:L_STATIC INTV=u:2 CNAM=u:1,u:2"},
    {"MATO", "MATO", 44, 0, "EDID=z @MODEL DNAM=16 DNAM=8 DATA=48"},
    {"MATO 32-byte data", "MATO", 40, 0, "EDID=z DATA=32"},
    {"MATO 28-byte data", "MATO", 40, 0, "EDID=z DATA=28"},
    {"MATT", "MATT", 44, 0, "EDID=z PNAM=u:1 MNAM=z:Stone HNAM=u:2 CNAM=f:0.5,f:0.5,f:1 BNAM=f:1 FNAM=u:1"},
    {"RFCT", "RFCT", 44, 0, "EDID=z DATA=u:1,u:2,u:3"},
    {"SPGD", "SPGD", 44, 0, "EDID=z DATA=48 ICON=z"},
    {"SPGD 40-byte data", "SPGD", 40, 0, "EDID=z DATA=40"},
    {"TXST", "TXST", 44, 0, "EDID=z @OBND TX00=z TX01=z TX02=z TX03=z TX04=z TX05=z TX06=z TX07=z DODT=36 DNAM=h:1"},
};

// Audio.
const RecordFixture kAudio[] = {
    {"ASPC", "ASPC", 44, 0, "EDID=z @OBND SNAM=u:1 RDAT=u:2 BNAM=u:3"},
    {"FSTP", "FSTP", 44, 0, "EDID=z DATA=u:1 ANAM=z:FootLeft"},
    {"FSTS", "FSTS", 44, 0, "EDID=z XCNT=u:1,u:1,u:0,u:0,u:0 DATA=u:1,u:2"},
    {"MUSC", "MUSC", 44, 0, "EDID=z FNAM=u:1 PNAM=h:50,h:10 WNAM=f:2 TNAM=u:1,u:2"},
    {"MUST", "MUST", 44, 0, "EDID=z CNAM=u:0x23F678C3 FLTV=f:10 DNAM=f:2 ANAM=z:Track.xwm BNAM=z:Finale.xwm FNAM=f:1,f:2 SNAM=u:1 LNAM=f:0,f:10,u:2 CITC=u:2 CTDA=ctda CIS1=z:Var1 CIS2=z:Var2 CTDA=ctda"},
    {"REVB", "REVB", 44, 0, "EDID=z DATA=14"},
    {"SNCT", "SNCT", 44, 0, "EDID=z FULL=l FNAM=u:1 PNAM=u:2 VNAM=h:100 UNAM=h:50"},
    {"SNDR", "SNDR", 44, 0, "EDID=z CNAM=u:1 GNAM=u:2 SNAM=u:3 ANAM=z:a.wav ANAM=z:b.wav ONAM=u:4 FNAM=z:Unknown CTDA=ctda LNAM=b:2,b:8,b:0,b:0x21 BNAM=b:-10,b:5,b:128,b:3,h:250"},
    {"SOPM", "SOPM", 44, 0, "EDID=z NAM1=b:1,2,b:1 FNAM=u:0 MNAM=u:1 CNAM=u:0 SNAM=16 ONAM=24 ANAM=20"},
    {"SOUN", "SOUN", 44, 0, "EDID=z @OBND FNAM=z SNDD=36 SDSC=u:1"},
};

// Data.
const RecordFixture kData[] = {
    {"AACT", "AACT", 44, 0, "EDID=z CNAM=b:1,b:2,b:3,b:0"},
    {"DOBJ", "DOBJ", 44, 0, "EDID=z DNAM=s:WWSP,u:0x0001F26E,8,s:AIDW,u:0x000BCD56"},
    {"FLST", "FLST", 44, 0, "EDID=z:List LNAM=u:0x0001A2B3 LNAM=u:0x0001A2B4 LNAM=u:0x0001A2B5"},
    {"GLOB float", "GLOB", 44, 0, "EDID=z FNAM=b:102 FLTV=f:2.5 @OBND @VMAD"},
    {"GLOB short", "GLOB", 44, 0, "EDID=z FNAM=b:115 FLTV=f:7"},
    {"GMST string", "GMST", 44, 0, "EDID=z:sSetting DATA=l:Hello"},
    {"GMST int", "GMST", 44, 0, "EDID=z:iSetting DATA=i:-5"},
    {"GMST float", "GMST", 44, 0, "EDID=z:fSetting DATA=f:1.5"},
    {"GMST bool", "GMST", 44, 0, "EDID=z:bSetting DATA=u:1"},
    {"GMST unsigned", "GMST", 44, 0, "EDID=z:uSetting DATA=u:4000000000"},
    {"KYWD", "KYWD", 44, 0, "EDID=z CNAM=b:1,b:2,b:3,b:0"},
    {"LCRT", "LCRT", 44, 0, "EDID=z CNAM=b:1,b:2,b:3,b:0"},
};

}  // namespace

namespace {

// Joins every table in a fixed order. A spec's index in this list is its FormID offset, and
// write_plugin and SetUpTestSuite both call this function, so they agree on every index.
std::vector<const RecordFixture*> all_specs() {
    std::vector<const RecordFixture*> out;
    for (const auto& s : kItems) out.push_back(&s);
    for (const auto& s : kMagic) out.push_back(&s);
    for (const auto& s : kActors) out.push_back(&s);
    for (const auto& s : kLeveled) out.push_back(&s);
    for (const auto& s : kObjects) out.push_back(&s);
    for (const auto& s : kVisuals) out.push_back(&s);
    for (const auto& s : kAudio) out.push_back(&s);
    for (const auto& s : kData) out.push_back(&s);
    return out;
}

// Record i gets FormID 0x800 + i, and SetUpTestSuite looks records up by the same sum. The first
// ALCH is 0x800 and the AMMO after it is 0x801.
constexpr std::uint32_t kFirstFormId = 0x800;

// The subrecords of a spec as (signature, payload), shorthands expanded.
std::vector<std::pair<std::string, Bytes>> subrecords_of(const RecordFixture& spec, bool localized) {
    // The counter restarts at 1 for each record, so string ids are predictable record by record.
    // The same ids therefore recur in every record of a localized plugin.
    std::uint32_t next_string_id = 1;
    PayloadWriter writer(localized, spec.form_version, next_string_id);
    std::vector<std::pair<std::string, Bytes>> out;
    std::vector<std::string> tokens;
    // First pass: each @ token is replaced by the tokens of its shorthand, and other tokens pass
    // through unchanged.
    for (const auto& t : split(spec.subrecords, ' ')) {
        const auto found = shorthands().find(t);
        if (found == shorthands().end()) {
            tokens.push_back(t);
        } else {
            for (const auto& e : split(found->second, ' ')) tokens.push_back(e);
        }
    }
    // Second pass: the text before '=' is the signature and the rest is the payload. A bare token
    // has no '=' and gets an empty payload, as DATA in NPC_ and MNAM in RACE do.
    for (const auto& t : tokens) {
        const auto eq = t.find('=');
        const std::string sig = t.substr(0, eq);
        // Rejects misspelled signatures and unexpanded shorthands such as "@COND", which has five
        // characters.
        if (sig.size() != 4) throw std::invalid_argument("bad subrecord token " + t);
        // Payloads are built in token order, so the string-id counter advances in the same order
        // the subrecords are written.
        out.emplace_back(sig, eq == std::string::npos ? Bytes{} : writer.payload(t.substr(eq + 1)));
    }
    // The number of pairs returned is what decode compares against the number of decoded fields.
    return out;
}

// A plugin holding every spec's record, written by the library's writer; record i has the FormID
// kFirstFormId + i.
Bytes write_plugin(const std::vector<const RecordFixture*>& specs, bool localized) {
    // One writer for the game. The master and the localized flag are set before any group is
    // added.
    Owned<OrvexPluginWriter> pw(orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.71f));
    EXPECT_EQ(orvex_plugin_writer_add_master(pw.get(), "Skyrim.esm"), 0);
    EXPECT_EQ(orvex_plugin_writer_set_localized(pw.get(), localized), 0);
    // Groups are keyed by signature, so fixtures that share one, such as the six EFSH sizes, land
    // in a single group.
    std::map<std::string, Owned<OrvexWritableGroup>> groups;
    // Keeps the order of first appearance, because the std::map above would iterate
    // alphabetically. Groups therefore enter the plugin in fixture order.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const RecordFixture& spec = *specs[i];
        const auto* sig = reinterpret_cast<const uint8_t*>(spec.signature);
        // operator[] inserts an empty Owned on first use, which the check below fills.
        auto& group = groups[spec.signature];
        if (!group) {
            group.reset(orvex_writable_group_new(sig, 0));
            order.push_back(spec.signature);
        }
        // The FormID comes from the spec's index in specs, matching the lookup in SetUpTestSuite.
        Owned<OrvexWritableRecord> r(
            orvex_writable_record_new(sig, spec.flags, kFirstFormId + std::uint32_t(i), spec.form_version));
        // Each call restarts the string ids at 1, so the payloads written here match those that
        // decode's later call to subrecords_of counts.
        for (const auto& [s, payload] : subrecords_of(spec, localized)) {
            static const uint8_t kNone = 0;  // the data of an empty payload: never NULL
            EXPECT_EQ(orvex_writable_record_add_subrecord(r.get(), reinterpret_cast<const uint8_t*>(s.data()),
                                                          payload.empty() ? &kNone : payload.data(), payload.size()),
                      0)
                << orvex_last_error();
        }
        // A failed add is only an EXPECT failure, so setup continues and the gap shows up later as
        // a problem or as "not read back". The record is released right after, so its Owned
        // wrapper no longer frees it once it has been handed to the group.
        EXPECT_EQ(orvex_writable_group_add_record(group.get(), r.get()), 0) << orvex_last_error();
        (void)r.release();
    }
    // Each group is added once, in first-seen order, and released from its Owned holder after the
    // add, as the records were.
    for (const auto& sig : order) {
        EXPECT_EQ(orvex_plugin_writer_add_group(pw.get(), groups[sig].get()), 0) << orvex_last_error();
        (void)groups[sig].release();
    }
    size_t len = 0;
    // On success, len receives the size of the returned buffer.
    uint8_t* data = orvex_plugin_writer_write_to_bytes(pw.get(), &len);
    EXPECT_NE(data, nullptr) << orvex_last_error();
    // The bytes are copied before the buffer goes back through orvex_bytes_free with the same
    // length, so the returned Bytes owns its memory.
    Bytes out(data, data + len);
    orvex_bytes_free(data, len);
    return out;
}

// Eight upper-case hex digits, zero-padded: 0x1E717 gives "0001E717".
std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Turns a decoded value into the text the rows compare against. Structs and arrays recurse, so one
// string covers a whole subtree.
std::string render(const OrvexFieldValue& v) {
    switch (v.tag) {
        case ORVEX_FIELD_INT: return std::to_string(v.payload.int_value);
        case ORVEX_FIELD_UINT: return std::to_string(v.payload.uint_value);
        case ORVEX_FIELD_FLOAT: {
            char b[32];
            // %g keeps six significant digits and drops trailing zeros, so 0.1f prints as "0.1"
            // and 2.5 as "2.5" rather than their full float expansions.
            std::snprintf(b, sizeof b, "%g", v.payload.float_value);
            return b;
        }
        case ORVEX_FIELD_STRING: return v.payload.string_value;
        case ORVEX_FIELD_FORM_ID:
        // Both FormID kinds print the same eight hex digits, with any signatures ignored:
        // 0x0002D1E5 gives "0002D1E5".
        case ORVEX_FIELD_FORM_ID_WITH_SIGNATURES: return hex32(v.payload.form_id.form_id);
        // Two upper-case digits per byte with no separators, so three zero bytes give "000000".
        case ORVEX_FIELD_BYTES: {
            std::string out;
            for (uint64_t i = 0; i < v.payload.bytes.len; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, "%02X", v.payload.bytes.data[i]);
                out += b;
            }
            return out;
        }
        case ORVEX_FIELD_ENUM:
            // An enum value with no name falls back to its number in decimal.
            return v.payload.enum_value.name ? v.payload.enum_value.name : std::to_string(v.payload.enum_value.value);
        case ORVEX_FIELD_FLAGS: {
            std::string out;
            // Names of the set flags are joined with '|', in the order the library lists them.
            for (uint64_t i = 0; i < v.payload.flags.name_count; ++i) out += (i ? "|" : "") + std::string(v.payload.flags.names[i]);
            // With no names, the raw bits print as "0x" plus eight hex digits, so an empty flag
            // set reads "0x00000000", as in the ARMA row.
            return out.empty() ? "0x" + hex32(std::uint32_t(v.payload.flags.bits)) : out;
        }
        case ORVEX_FIELD_STRUCT: {
            // Renders as "{name=value, ...}" with members in entry order, each value passed
            // through render again.
            std::string out = "{";
            for (size_t i = 0; i < orvex_field_entries_len(v.payload.entries); ++i) {
                const OrvexNamedField* e = orvex_field_entries_get(v.payload.entries, i);
                out += (i ? ", " : "") + std::string(e->name) + "=" + render(e->value);
            }
            return out + "}";
        }
        case ORVEX_FIELD_ARRAY: {
            // Renders as "[a, b]": the two KWDA FormIDs give "[0001E717, 000A8668]".
            std::string out = "[";
            for (size_t i = 0; i < orvex_field_values_len(v.payload.values); ++i)
                out += (i ? ", " : "") + render(*orvex_field_values_get(v.payload.values, i));
            return out + "]";
        }
        // A member the payload did not reach renders as "absent", such as Weight in the 16-byte
        // AMMO data.
        case ORVEX_FIELD_ABSENT: return "absent";
    }
    // Reached only for a tag outside the cases above.
    return "?";
}

// Every value of a decoded record by path: fields and struct members at any depth. A path met
// again (a repeat) gets "#n" after it, n counting from 1.
using PathValues = std::map<std::string, std::string>;

// A value a union chose also gets "<path> variant": the last segment of the variant's path.
void collect(PathValues& out, const OrvexFieldMetadata& meta, const OrvexFieldValue& value) {
    const std::string path = meta.path;
    std::string key = path;
    // Tries #1, #2 and so on until a key is free. The three FLST LNAM values go to the plain path,
    // then #1, then #2, so "#2" holds the third value.
    for (int n = 1; out.count(key); ++n) key = path + "#" + std::to_string(n);
    out[key] = render(value);
    // Only values chosen by a union carry an effective path.
    if (meta.effective_path != nullptr) {
        const std::string variant = meta.effective_path;
        // Keeps the text after the last '/', so ".../1:Spell" gives "1:Spell". With no '/', rfind
        // returns npos and npos + 1 wraps to 0, keeping the whole path. The key follows the
        // deduplicated one, as in "Data#1 variant".
        out[key + " variant"] = variant.substr(variant.rfind('/') + 1);
    }
    // Only structs are walked further. Arrays are kept whole, as their rendered text.
    if (value.tag != ORVEX_FIELD_STRUCT) return;
    for (size_t i = 0; i < orvex_field_entries_len(value.payload.entries); ++i) {
        OrvexFieldMetadata member;
        // A member whose metadata cannot be read is skipped without adding a problem.
        if (orvex_field_entries_metadata(value.payload.entries, i, &member) != 0) continue;
        // Member paths go through the same numbering, so a repeated member at any depth gets its
        // own #n.
        collect(out, member, orvex_field_entries_get(value.payload.entries, i)->value);
    }
}

// What decoding and validating one record found wrong, and its values.
struct Decoded {
    // Empty when the record passed every check. Each entry is one message, later reported as its
    // own test failure.
    std::vector<std::string> problems;
    // Filled even when problems were found, so the value rows can still be checked.
    PathValues values;
};

// Builds a view of the record, compares its field count, reports fields by origin, collects every
// value, then runs the validator and keeps five diagnostic codes. localized must match the plugin
// the record came from, or l parts would be read the wrong way.
Decoded decode(const OrvexSemanticContext* context, const OrvexRecord* record, bool localized,
               std::size_t written_subrecords) {
    Decoded d;
    OrvexRecordView* view = orvex_record_view_new(context, record, localized);
    // A record that will not decode also skips validation. Its only problem is then the library
    // error.
    if (view == nullptr) {
        d.problems.push_back(std::string("decode: ") + orvex_last_error());
        return d;
    }
    const size_t count = orvex_record_view_field_count(view);
    // The message gives both numbers, such as "30 fields for 31 subrecords".
    if (count != written_subrecords)
        d.problems.push_back(std::to_string(count) + " fields for " + std::to_string(written_subrecords) + " subrecords");
    for (size_t i = 0; i < count; ++i) {
        OrvexFieldMetadata meta;
        // The return value of the metadata call is not checked here.
        orvex_record_view_field_metadata(view, i, &meta);
        // Fields with origin 1 or 2 are reported by path, while any other origin passes. Values
        // are still collected from reported fields.
        if (meta.origin == 1 || meta.origin == 2) d.problems.push_back(std::string("field ") + meta.path);
        collect(d.values, meta, orvex_record_view_field_get(view, i)->value);
    }
    // The view is freed before validation, and nothing taken from it is used afterwards.
    orvex_record_view_free(view);

    // Validation returns JSON text that must be released with orvex_string_free.
    char* report = orvex_semantic_validate_json(context, record, localized, 0);
    if (report == nullptr) {
        d.problems.push_back(std::string("validate: ") + orvex_last_error());
        return d;
    }
    // The report is parsed by nlohmann::json, which throws if the text is not valid JSON.
    const auto doc = nlohmann::json::parse(report);
    // Any code not in this list is ignored. Each match is kept as its code followed by its
    // message.
    for (const auto& diag : doc["diagnostics"]) {
        const auto code = diag["code"].get<std::string>();
        if (code == "missing_required" || code == "invalid_order" || code == "invalid_payload" ||
            code == "unknown_subrecord" || code == "uncovered_bytes")
            d.problems.push_back(code + ": " + diag["message"].get<std::string>());
    }
    orvex_string_free(report);
    return d;
}

// Fixture whose suite setup writes, reads and decodes everything once. Both tests only look up the
// cached results.
class SkyrimSeItems : public ::testing::Test {
protected:
    // Runs once for the suite. It builds a semantic context from the embedded Skyrim SE package,
    // writes the full plugin twice (plain and localized), reopens each copy from bytes and decodes
    // every record by FormID into results_.
    static void SetUpTestSuite() {
        Owned<OrvexSchemaCatalog> catalog(orvex_schema_catalog_embedded());
        Owned<OrvexSchemaPackage> package(orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE));
        context_ = orvex_semantic_context_new(package.get());
        const auto specs = all_specs();
        // The bool also indexes results_: false maps to 0 and true maps to 1.
        for (bool localized : {false, true}) {
            const Bytes file = write_plugin(specs, localized);
            Owned<OrvexPlugin> plugin(orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_SKYRIM_SE));
            // Without a plugin or a context this pass stores nothing. The first test then fails on
            // the null context or reports each label as not read back.
            if (!plugin || !context_) continue;
            // The localized flag written into the plugin must survive the round trip.
            EXPECT_EQ(orvex_plugin_is_localized(plugin.get()), localized);
            for (std::size_t i = 0; i < specs.size(); ++i) {
                const OrvexRecord* r = orvex_plugin_find_record(plugin.get(), kFirstFormId + std::uint32_t(i));
                // A record that is not found leaves no entry, which the first test reports as "not
                // read back".
                if (r == nullptr) continue;
                results_[localized][specs[i]->label] =
                    decode(context_, r, localized, subrecords_of(*specs[i], localized).size());
            }
        }
    }
    // Frees the context and drops the cached results, so nothing outlives the suite.
    static void TearDownTestSuite() {
        orvex_semantic_context_free(context_);
        context_ = nullptr;
        results_[0].clear();
        results_[1].clear();
    }

    // Shared by both tests and set only in SetUpTestSuite.
    static inline OrvexSemanticContext* context_ = nullptr;
    // Indexed first by the localized flag (0 plain, 1 localized), then by fixture label.
    static inline std::map<std::string, Decoded> results_[2];
};

// Every fixture in both plugins must have been read back with no problems. Each problem is a
// separate failure tagged with the label and, when localized, "(localized)".
TEST_F(SkyrimSeItems, EveryWrittenRecordDecodesWithNothingLeftOver) {
    // Stops here when the context could not be built, showing the library's last error.
    ASSERT_NE(context_, nullptr) << orvex_last_error();
    std::map<std::string, int> variants;
    for (const RecordFixture* spec : all_specs()) {
        // Counts fixtures per signature, but only the number of distinct signatures is checked
        // below.
        ++variants[spec->signature];
        for (int localized : {0, 1}) {
            const auto found = results_[localized].find(spec->label);
            if (found == results_[localized].end()) {
                ADD_FAILURE() << spec->label << (localized ? " (localized)" : "") << ": not read back";
                continue;
            }
            for (const auto& p : found->second.problems)
                ADD_FAILURE() << spec->label << (localized ? " (localized)" : "") << ": " << p;
        }
    }
    // The tables must cover 86 distinct signatures, so adding or dropping a record type means
    // changing this number.
    EXPECT_EQ(variants.size(), 86u);
}

// Values read back as written: (record, path, value) with "#n" for the n-th further occurrence
// of a path and " variant" for the variant a union chose, in the plain plugin unless marked
// localized.
TEST_F(SkyrimSeItems, ValuesReadBackAsWritten) {
    // One expected value: fixture label, which plugin, value path, and the rendered text.
    struct Row {
        const char* label;
        bool localized;
        std::string path;
        const char* value;
    };
    // Prefixes shared by many rows. A row's path is one of these plus the member's own segment.
    const std::string mgef = "MGEF/6:Magic Effect Data/0:Data/payload";
    const std::string efsh = "EFSH/6:Shader Data/payload";
    const std::string perk = "PERK/8:Effects/repeat/0:Effect";
    const Row rows[] = {
        {"ALCH", false, "ALCH/0:Editor ID", "PotionHealth"},
        {"ALCH", false, "ALCH/2:Name", "Potion"},
        {"ALCH", true, "ALCH/2:Name", "1"},
        {"ALCH", true, "ALCH/5:Description", "2"},
        {"ALCH", false, "ALCH/4:Keywords", "[0001E717, 000A8668]"},
        {"ALCH", false, "ALCH/13:Effect Data",
         "{Value=25, Flags=Poison, Addiction=00000000, Addiction Chance=0.25, Sound - Consume=000B6435}"},
        {"ALCH", false, "ALCH/14:Effects/repeat/0:Effect/1:EFIT#1", "{Magnitude=10, Area=5, Duration=30}"},
        {"AMMO", false, "AMMO/11:Data/payload/4:Weight", "0.1"},
        {"AMMO 16-byte data", false, "AMMO/11:Data",
         "{Projectile=0003BE11, Flags=Ignores Normal Weapon Resistance, Damage=9, Value=2, Weight=absent}"},
        {"ARMO BODT 8", false, "ARMO/10:Body Template/0:Body Template",
         "{First Person Flags=32 - Body, General Flags=0x00000000, Unused=000000, Armor Type=absent}"},
        {"ARMO BOD2", false, "ARMO/10:Body Template/1:Body Template 2",
         "{First Person Flags=32 - Body, Armor Type=Heavy Armor}"},
        {"ARMA BOD2", false, "ARMA/3:Data",
         "{Male Priority=1, Female Priority=2, Male Weight Slider=Enabled, Female Weight Slider=0x00000000, Unknown=3, "
         "Detection Sound Value=5, Unknown 2=6, Weapon Adjust=0.5}"},
        {"BOOK skill", false, "BOOK/12:Data/payload/3:Teaches", "Smithing"},
        {"BOOK spell", false, "BOOK/12:Data/payload/3:Teaches", "0002B96B"},
        {"BOOK skill", true, "BOOK/14:Description", "3"},
        {"CONT", false, "CONT/5:Count", "2"},
        {"RACE two phoneme targets", false, "RACE/11:Movement Type Names/repeat/0:Name", "RUN"},
        {"RACE two phoneme targets", false, "RACE/36:Phonemes/repeat/0:Phoneme Data/1:Weights", "[0.5, 0.25]"},
        {"CONT", false, "CONT/6:Items/repeat/0:Item/0:Item#1", "{Item=0000000A, Count=3}"},
        {"DOBJ", false, "DOBJ/1:Objects",
         "[{Use=WWSP, Object ID=0001F26E}, {Use=????, Object ID=00000000}, {Use=AIDW, Object ID=000BCD56}]"},
        // Each size of EFSH DATA ends where a member group ends.
        {"EFSH 308-byte data", false, efsh + "/77:Ambient Sound", "absent"},
        {"EFSH 312-byte data", false, efsh + "/1:Membrane Source Blend Mode", "5"},
        {"EFSH 312-byte data", false, efsh + "/4:Fill Color Key 1", "{Red=255, Green=128, Blue=0, Unused=00}"},
        {"EFSH 312-byte data", false, efsh + "/61:Addon Models", "0003C7BC"},
        {"EFSH 312-byte data", false, efsh + "/77:Ambient Sound", "00012345"},
        {"EFSH 312-byte data", false, efsh + "/78:Fill Color Key 2", "absent"},
        {"EFSH 344-byte data", false, efsh + "/78:Fill Color Key 2", "{Red=10, Green=20, Blue=30, Unused=00}"},
        {"EFSH 344-byte data", false, efsh + "/80:Fill Color Key 1 Scale", "1.5"},
        {"EFSH 344-byte data", false, efsh + "/86:Color Scale", "absent"},
        {"EFSH 396-byte data", false, efsh + "/86:Color Scale", "2"},
        {"EFSH 396-byte data", false, efsh + "/98:Fill Texture Scale V", "4"},
        {"EFSH 396-byte data", false, efsh + "/99:Scene Graph Emit Depth Limit", "absent"},
        {"EFSH 400-byte data", false, efsh + "/96:Flags", "65538"},
        {"EFSH 400-byte data", false, efsh + "/99:Scene Graph Emit Depth Limit", "7"},
        {"ENCH", false, "ENCH/3:Effect Data/payload/8:Worn Restrictions", "0010F9A2"},
        {"ENCH 32-byte data", false, "ENCH/3:Effect Data/payload/8:Worn Restrictions", "absent"},
        {"EXPL 44-byte data", false, "EXPL/6:Data/payload/10:Vertical Offset Mult", "0.5"},
        {"EXPL 44-byte data", false, "EXPL/6:Data/payload/11:Flags", "absent"},
        {"FACT", false, "FACT/2:Relations/repeat/0:Relation",
         "{Faction=0001BCC0, Modifier=-10, Group Combat Reaction=Enemy}"},
        {"FACT", false, "FACT/2:Relations/repeat/0:Relation#1",
         "{Faction=0001BCC1, Modifier=20, Group Combat Reaction=Friend}"},
        {"FLST", false, "FLST/1:FormIDs/repeat/0:FormID#2", "0001A2B5"},
        {"GMST string", false, "GMST/1:Value", "Hello"},
        {"GMST string", true, "GMST/1:Value", "1"},
        {"GMST int", false, "GMST/1:Value", "-5"},
        {"GMST float", false, "GMST/1:Value", "1.5"},
        {"GMST bool", false, "GMST/1:Value", "True"},
        {"GMST unsigned", false, "GMST/1:Value", "4000000000"},
        {"IPCT", false, "IPCT/2:Data/payload/5:Flags", "1"},
        {"IPCT", false, "IPCT/2:Data/payload/6:Result", "2"},
        {"IPCT", false, "IPCT/2:Data/payload/7:Unknown", "-1"},
        {"IPCT", false, "IPCT/3:Decal Data/payload/8:Flags", "2"},
        {"IPCT", false, "IPCT/3:Decal Data/payload/9:Unknown", "3"},
        {"LIGH", false, "LIGH/7:DATA/payload/5:FOV", "90"},
        {"LIGH", false, "LIGH/8:Fade value", "1"},
        {"MATO 28-byte data", false, "MATO/3:Directional Material Data/payload/5:Normal Dampener", "absent"},
        {"MGEF summon", false, mgef + "/2:Assoc. Item", "0002D1E5"},
        {"MGEF summon", false, mgef + "/16:Archtype", "Summon Creature"},
        {"MGEF summon", false, mgef + "/3:Magic Skill", "Conjuration"},
        {"MGEF summon", false, mgef + "/5:Counter Effect Count", "{Count=1, Unknown=29795}"},
        {"MGEF summon", false, mgef + "/30:Hit Visuals", "0001F0A1"},
        {"MGEF summon", false, mgef + "/31:Enchant Visuals", "0001F0A2"},
        {"MGEF value modifier", false, mgef + "/15:Second AV Weight", "0.25"},
        {"MGEF value modifier", false, mgef + "/17:Actor Value", "Health"},
        {"MGEF value modifier", false, mgef + "/22:Second Actor Value", "Stamina"},
        {"MISC form version 38", false, "MISC/4:Model/1:Model Information",
         "[{File Hash=287454020, Extension=dds?, Folder Hash=1432778632}]"},
        {"MOVT", false, "MOVT/2:Default Data/payload/10:Rotate while Moving Run", "180"},
        {"NPC_", false, "NPC_/23:Items/repeat/0:Item/0:Item", "{Item=0000000F, Count=25}"},
        {"NPC_", false, "NPC_/51:Tint Layers/repeat/0:Layer/0:Tint Index#1", "28"},
        {"NPC_", false, "NPC_/51:Tint Layers/repeat/0:Layer/1:Tint Color", "{Red=10, Green=20, Blue=30, Alpha=255}"},
        {"PERK", false, perk + "/1:Effect Data", "{Quest=0003372B, Quest Stage=10, Unused=000000}"},
        {"PERK", false, perk + "/1:Effect Data#1", "00058F80"},
        {"PERK", false, perk + "/1:Effect Data#3",
         "{Entry Point=Adjust Book Skill Points, Function=Add Actor Value Mult, Perk Condition Tab Count=1}"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data", "1.5"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data#1", "{Actor Value=1092616192, Factor=0.5}"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data#2", "{Float 1=1, Float 2=2}"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data#6", "fSetting"},
        {"PERK", false, perk + "/3:Function Parameters/1:Button Label", "Pick"},
        {"PERK", true, perk + "/3:Function Parameters/1:Button Label", "3"},
        {"RELA", false, "RELA/1:Data",
         "{Parent=00000001, Child=00000002, Rank=Friend, Unknown=0, Flags=Secret, Association Type=00000004}"},
        {"SNDR", false, "SNDR/6:Unknown", "Unknown"},
        {"SNDR", false, "SNDR/8:Values", "{Flags=Unknown 1, Looping=Loop, Unknown=0, Rumble Send Value=33}"},
        {"SNDR", false, "SNDR/9:Values",
         "{% Frequency Shift=-10, % Frequency Variance=5, Priority=128, db Variance=3, Static Attenuation (db)=250}"},
        {"STAT 8-byte data", false, "STAT/3:Direction Material",
         "{Max Angle (30-120)=90, Material=00000001, Flags=absent, Unused=absent}"},
        {"WEAP", false, "WEAP/29:Data/payload/5:Flags", "Don't Use 1st Person IS Animations"},
        {"WEAP", false, "WEAP/29:Data/payload/16:Flags 2", "Don't Use 3rd Person IS Animations"},
        {"WEAP", false, "WEAP/30:Critical Data",
         "{Damage=3, Unknown 0x02=0, % Mult=1, Flags=On Death, Unknown 0x0C=0, Effect=00000010, Unknown 0x14=0}"},
        {"WEAP 16-byte crit", false, "WEAP/30:Critical Data",
         "{Damage=5, Unused=0, % Mult=2, Flags=On Death, Effect=00000010}"},
        {"BOOK skill", false, "BOOK/12:Data/payload/3:Teaches variant", "0:Skill"},
        {"BOOK spell", false, "BOOK/12:Data/payload/3:Teaches variant", "1:Spell"},
        {"FACT crime 12", false, "FACT/15:Vendor Location/payload/1:Location Value variant", "3:Object ID"},
        {"GMST string", false, "GMST/1:Value variant", "0:Name"},
        {"GMST int", false, "GMST/1:Value variant", "1:Int"},
        {"GMST float", false, "GMST/1:Value variant", "2:Float"},
        {"GMST bool", false, "GMST/1:Value variant", "3:Bool"},
        {"GMST unsigned", false, "GMST/1:Value variant", "4:Unsigned"},
        {"MGEF summon", false, mgef + "/2:Assoc. Item variant", "3:Actor"},
        {"MGEF value modifier", false, mgef + "/2:Assoc. Item variant", "0:None"},
        {"PERK", false, perk + "/1:Effect Data#1 variant", "1:Ability"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data#1 variant", "8:Actor Value, Float"},
        {"PERK", false, perk + "/3:Function Parameters/3:Data#2 variant", "2:Float, Float"},
        {"WEAP", false, "WEAP/30:Critical Data variant", "1:Critical Data"},
        {"WEAP 16-byte crit", false, "WEAP/30:Critical Data variant", "0:Critical Data (16 Bytes)"},
    };
    // Each row looks up its label in the plain or localized results, then its path in that
    // record's values.
    for (const auto& row : rows) {
        const auto& decoded = results_[row.localized];
        const auto found = decoded.find(row.label);
        // A label with no result stops the test at once, since every later row would fail for the
        // same reason.
        ASSERT_NE(found, decoded.end()) << row.label;
        const auto value = found->second.values.find(row.path);
        if (value == found->second.values.end()) {
            // A missing path counts as one failure, and the next row is still checked.
            ADD_FAILURE() << row.label << ": no value at " << row.path;
            continue;
        }
        // Values are compared as rendered text, so floats compare in their %g form and FormIDs as
        // eight hex digits.
        EXPECT_EQ(value->second, row.value) << row.label << (row.localized ? " (localized) " : " ") << row.path;
    }
}

}  // namespace
