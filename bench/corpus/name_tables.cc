/*
 * Holds the fixed word lists for names, places and dates, and hands them out as read-only views.
 * The arrays have internal linkage, so other sources reach them only through the accessors at the
 * end, which copy nothing. Each view takes its length from its array, so adding an entry needs no
 * count changed elsewhere. An entry's index is visible to callers: inserting or reordering shifts
 * what later indexes mean, and in the month and census tables the order itself carries meaning.
 */
#include "bench/corpus/name_tables.h"

namespace sigindex::corpus {
namespace {

// Surnames are in capitals, unlike the given names below. No entry is repeated; near spellings
// such as CLARK and CLARKE, or DAVIS and DAVIES, are separate entries. The longest is
// POSTLETHWAITE with 13 letters. Length matters when adding names: DbfWriter::append() refuses a
// value wider than its column, and the corpus program then stops.
const char *const kCommonSurnames[] = {
    "SMITH", "JONES", "TAYLOR", "BROWN", "WILLIAMS", "WILSON", "JOHNSON", "DAVIES",
    "ROBINSON", "WRIGHT", "THOMPSON", "EVANS", "WALKER", "WHITE", "ROBERTS", "GREEN",
    "HALL", "WOOD", "JACKSON", "CLARKE", "HARRIS", "EDWARDS", "TURNER", "MARTIN",
    "COOPER", "HILL", "WARD", "HUGHES", "MOORE", "CLARK", "KING", "HARRISON",
    "LEWIS", "BAKER", "LEE", "ALLEN", "MORRIS", "SCOTT", "WATSON", "DAVIS",
    "PARKER", "JAMES", "BENNETT", "YOUNG", "PHILLIPS", "RICHARDSON", "MITCHELL", "BAILEY",
    "CARTER", "COOK", "SHAW", "BELL", "COLLINS", "MORGAN", "KELLY", "MILLER",
    "COX", "RICHARDS", "MARSHALL", "SIMPSON", "ANDERSON", "ELLIS", "ADAMS", "CHAPMAN",
    "WEBB", "ROGERS", "GRAY", "MASON", "HUNT", "HOLMES", "PALMER", "GRIFFITHS",
    "MILLS", "BARNES", "KNIGHT", "LLOYD", "BUTLER", "RUSSELL", "BARKER", "FISHER",
    "STEVENS", "JENKINS", "DIXON", "FLETCHER", "PEARSON", "HARVEY", "GRAHAM", "FOSTER",
    "HOWARD", "ATKINSON", "OWEN", "ARMSTRONG", "BARRETT", "PRICE", "HUDSON", "LAWRENCE",
    "ELLIOTT", "HUNTER", "STEWART", "GIBSON", "FORD", "ROSS", "REID", "MURRAY",
    "HOLLAND", "BURTON", "HAMILTON", "DUNCAN", "PATTERSON", "DAWSON", "OLIVER", "WALSH",
    "POWELL", "BRADLEY", "PRESTON", "SPENCER", "WEST", "PAYNE", "HOPKINS", "FRENCH",
    "BOND", "HAWKINS", "GRANT", "WELLS", "WEBSTER", "WARREN", "NICHOLSON", "LAMBERT",
    "HODGSON", "HEWITT", "STONE", "THORNTON", "KERSHAW", "ACKROYD", "SUTCLIFFE", "HEPWORTH",
    "BRAITHWAITE", "POSTLETHWAITE", "ENTWISTLE", "GREENHALGH", "OUTHWAITE", "LONGBOTTOM",
    "WIGGLESWORTH", "FAIRWEATHER", "QUARMBY", "ZOUCH", "JOWETT", "YEADON", "VASEY", "UTLEY",
    "QUICK", "OXLEY", "NUTTALL", "MOXON", "KNOWLES", "ILLINGWORTH", "FAWCETT", "DRAKE",
    "CROWTHER", "BOOTH", "ASPINALL", "GAUKROGER", "SQUIRE", "VAUX", "PYBUS", "IZZARD",
};

// First halves, in capitals and without a trailing space, so that an ending can follow directly:
// ASH and WORTH give ASHWORTH. With 40 stems and 25 endings there are 1000 pairs. A pair can also
// spell a name of the common list, as BRAD and LEY give BRADLEY, so the two sources are not
// disjoint.
const char *const kSurnameStems[] = {
    "ASH", "BRAD", "HOLD", "WHIT", "HAR", "ROW", "CRAB", "BARN", "HAWK", "MOSS",
    "PICK", "SHIP", "STAN", "THORN", "WOOL", "BLACK", "BROOK", "CLAY", "DUX", "FARN",
    "GREEN", "HAZEL", "KIRK", "LANG", "MARS", "NOR", "OAK", "PEN", "RAD", "SAL",
    "TOWN", "WAL", "WEST", "WIN", "YAR", "BUCK", "COLD", "ELM", "FOX", "HEATH",
};

// Second halves. The longest, THWAITE, has 7 letters and the longest stems have 5, so a joined
// name has at most 12, one fewer than the longest common surname. Some entries, such as SHAW, FORD
// and WOOD, are common surnames in their own right.
const char *const kSurnameEndings[] = {
    "WORTH", "SHAW", "FIELD", "TON", "LEY", "BY", "HAM", "HURST", "WELL", "BRIDGE",
    "DALE", "FORD", "WICK", "THWAITE", "STEAD", "COMBE", "DEN", "MORE", "LAND", "SON",
    "GATE", "HOUSE", "WOOD", "CROFT", "BURY",
};

// Single words without spaces, with only the first letter in capitals. The longest, Christopher
// and Bartholomew, have 11 letters.
const char *const kMaleGivenNames[] = {
    "John", "William", "Thomas", "James", "George", "Joseph", "Richard", "Henry",
    "Robert", "Charles", "Samuel", "Edward", "Benjamin", "Isaac", "Francis", "Peter",
    "David", "Matthew", "Daniel", "Joshua", "Jonathan", "Abraham", "Christopher", "Alfred",
    "Frederick", "Arthur", "Walter", "Albert", "Ernest", "Harry", "Herbert", "Stephen",
    "Michael", "Jacob", "Nathaniel", "Edmund", "Ralph", "Hugh", "Timothy", "Luke",
    "Mark", "Philip", "Anthony", "Andrew", "Hezekiah", "Ezekiel", "Septimus", "Obadiah",
    "Zachariah", "Bartholomew", "Ambrose", "Lancelot",
};

// Shares no spelling with the male list, though Frances and Francis differ by one letter. It has
// 50 entries against 52 there, so an index must be drawn from this list's own size: 51 is valid
// for the male names and past the end here.
const char *const kFemaleGivenNames[] = {
    "Mary", "Elizabeth", "Ann", "Sarah", "Jane", "Margaret", "Hannah", "Martha",
    "Alice", "Ellen", "Catherine", "Susannah", "Frances", "Grace", "Emma", "Eliza",
    "Harriet", "Isabella", "Agnes", "Esther", "Rebecca", "Charlotte", "Maria", "Louisa",
    "Dorothy", "Betty", "Ruth", "Lydia", "Phoebe", "Rachel", "Emily", "Amelia",
    "Caroline", "Jemima", "Keziah", "Priscilla", "Judith", "Hester", "Matilda", "Clara",
    "Florence", "Edith", "Ada", "Annie", "Lucy", "Rose", "Fanny", "Nancy",
    "Isabel", "Deborah",
};

// Most entries begin with "St" without a full stop, but All Saints, Holy Trinity and Christ Church
// do not, and the last already contains the word Church. Text put around an entry has to read well
// with these too. The longest is St John the Baptist, 19 characters.
const char *const kChurchDedications[] = {
    "St Mary", "All Saints", "St Peter", "St Michael", "Holy Trinity", "St John the Baptist",
    "St Andrew", "St Paul", "St Nicholas", "St James", "St Margaret", "St Helen",
    "St Oswald", "St Cuthbert", "St Wilfrid", "St Lawrence", "St Giles", "St Bartholomew",
    "Christ Church", "St Mary Magdalene", "St Leonard", "St Martin", "St George", "St Thomas",
    "St Hilda", "St Chad", "St Botolph", "St Edmund", "St Alban", "St Aidan",
};

// Each entry is the town, then its county, matched to the members by position; both are strings,
// so a swapped pair would still compile. Names can hold spaces or an apostrophe (King's Lynn), and
// one can begin another: York begins Yorkshire, and Bury begins Bury St Edmunds. Durham is both
// town and county. The longest towns, such as Newcastle upon Tyne, have 19 characters and the
// longest counties 15.
const Town kTowns[] = {
    {"York", "Yorkshire"}, {"Leeds", "Yorkshire"}, {"Halifax", "Yorkshire"},
    {"Manchester", "Lancashire"}, {"Liverpool", "Lancashire"}, {"Bradford", "Yorkshire"},
    {"Whitby", "Yorkshire"}, {"Sheffield", "Yorkshire"}, {"Norwich", "Norfolk"},
    {"Huddersfield", "Yorkshire"}, {"Preston", "Lancashire"}, {"Bristol", "Gloucestershire"},
    {"Newcastle upon Tyne", "Northumberland"}, {"Durham", "Durham"}, {"Wakefield", "Yorkshire"},
    {"Scarborough", "Yorkshire"}, {"Lancaster", "Lancashire"}, {"Exeter", "Devon"},
    {"Blackburn", "Lancashire"}, {"Bolton", "Lancashire"}, {"Hull", "Yorkshire"},
    {"Sunderland", "Durham"}, {"Nottingham", "Nottinghamshire"}, {"Derby", "Derbyshire"},
    {"Lincoln", "Lincolnshire"}, {"Chester", "Cheshire"}, {"Carlisle", "Cumberland"},
    {"Kendal", "Westmorland"}, {"Ipswich", "Suffolk"}, {"Canterbury", "Kent"},
    {"Oldham", "Lancashire"}, {"Rochdale", "Lancashire"}, {"Burnley", "Lancashire"},
    {"Wigan", "Lancashire"}, {"Warrington", "Lancashire"}, {"Stockport", "Cheshire"},
    {"Macclesfield", "Cheshire"}, {"Dewsbury", "Yorkshire"}, {"Batley", "Yorkshire"},
    {"Keighley", "Yorkshire"}, {"Skipton", "Yorkshire"}, {"Settle", "Yorkshire"},
    {"Otley", "Yorkshire"}, {"Ilkley", "Yorkshire"}, {"Pontefract", "Yorkshire"},
    {"Doncaster", "Yorkshire"}, {"Rotherham", "Yorkshire"}, {"Barnsley", "Yorkshire"},
    {"Beverley", "Yorkshire"}, {"Driffield", "Yorkshire"}, {"Bridlington", "Yorkshire"},
    {"Selby", "Yorkshire"}, {"Goole", "Yorkshire"}, {"Howden", "Yorkshire"},
    {"Pickering", "Yorkshire"}, {"Malton", "Yorkshire"}, {"Thirsk", "Yorkshire"},
    {"Ripon", "Yorkshire"}, {"Knaresborough", "Yorkshire"}, {"Ormskirk", "Lancashire"},
    {"Ulverston", "Lancashire"}, {"Clitheroe", "Lancashire"}, {"Colne", "Lancashire"},
    {"Bury", "Lancashire"}, {"Gateshead", "Durham"}, {"Darlington", "Durham"},
    {"Stockton", "Durham"}, {"Hartlepool", "Durham"}, {"Barnard Castle", "Durham"},
    {"Hexham", "Northumberland"}, {"Alnwick", "Northumberland"}, {"Morpeth", "Northumberland"},
    {"Berwick upon Tweed", "Northumberland"}, {"Whitehaven", "Cumberland"},
    {"Keswick", "Cumberland"}, {"Penrith", "Cumberland"}, {"Cockermouth", "Cumberland"},
    {"Appleby", "Westmorland"}, {"Boston", "Lincolnshire"}, {"Grantham", "Lincolnshire"},
    {"Louth", "Lincolnshire"}, {"Spalding", "Lincolnshire"}, {"Stamford", "Lincolnshire"},
    {"Gainsborough", "Lincolnshire"}, {"King's Lynn", "Norfolk"}, {"Great Yarmouth", "Norfolk"},
    {"Thetford", "Norfolk"}, {"Swaffham", "Norfolk"}, {"Bury St Edmunds", "Suffolk"},
    {"Lowestoft", "Suffolk"}, {"Sudbury", "Suffolk"}, {"Colchester", "Essex"},
    {"Chelmsford", "Essex"}, {"Saffron Walden", "Essex"}, {"Maldon", "Essex"},
    {"Maidstone", "Kent"}, {"Dover", "Kent"}, {"Rochester", "Kent"}, {"Sevenoaks", "Kent"},
    {"Tonbridge", "Kent"}, {"Lewes", "Sussex"}, {"Chichester", "Sussex"}, {"Horsham", "Sussex"},
    {"Rye", "Sussex"}, {"Plymouth", "Devon"}, {"Barnstaple", "Devon"}, {"Tiverton", "Devon"},
    {"Totnes", "Devon"}, {"Truro", "Cornwall"}, {"Bodmin", "Cornwall"}, {"Penzance", "Cornwall"},
    {"St Ives", "Cornwall"}, {"Launceston", "Cornwall"}, {"Bath", "Somerset"},
    {"Wells", "Somerset"}, {"Taunton", "Somerset"}, {"Frome", "Somerset"}, {"Yeovil", "Somerset"},
    {"Gloucester", "Gloucestershire"}, {"Cheltenham", "Gloucestershire"},
    {"Tewkesbury", "Gloucestershire"}, {"Cirencester", "Gloucestershire"},
    {"Stroud", "Gloucestershire"}, {"Salisbury", "Wiltshire"}, {"Devizes", "Wiltshire"},
    {"Marlborough", "Wiltshire"}, {"Chippenham", "Wiltshire"}, {"Dorchester", "Dorset"},
    {"Sherborne", "Dorset"}, {"Bridport", "Dorset"}, {"Winchester", "Hampshire"},
    {"Southampton", "Hampshire"}, {"Portsmouth", "Hampshire"}, {"Basingstoke", "Hampshire"},
    {"Oxford", "Oxfordshire"}, {"Banbury", "Oxfordshire"}, {"Witney", "Oxfordshire"},
    {"Nantwich", "Cheshire"}, {"Chesterfield", "Derbyshire"}, {"Buxton", "Derbyshire"},
    {"Ashbourne", "Derbyshire"}, {"Newark", "Nottinghamshire"}, {"Mansfield", "Nottinghamshire"},
    {"Worksop", "Nottinghamshire"}, {"Stafford", "Staffordshire"}, {"Lichfield", "Staffordshire"},
    {"Leek", "Staffordshire"}, {"Burton upon Trent", "Staffordshire"}, {"Warwick", "Warwickshire"},
    {"Coventry", "Warwickshire"}, {"Rugby", "Warwickshire"},
    {"Stratford upon Avon", "Warwickshire"}, {"Shrewsbury", "Shropshire"},
    {"Ludlow", "Shropshire"}, {"Bridgnorth", "Shropshire"}, {"Hereford", "Herefordshire"},
    {"Leominster", "Herefordshire"}, {"Worcester", "Worcestershire"},
    {"Evesham", "Worcestershire"}, {"Kidderminster", "Worcestershire"},
    {"Cardiff", "Glamorgan"}, {"Swansea", "Glamorgan"}, {"Merthyr Tydfil", "Glamorgan"},
};

// Complete names, to be used without adding a word such as Street: Flowergate, Northgate and
// Westgate stand alone.
const char *const kStreetNames[] = {
    "High Street", "Church Street", "Market Place", "Mill Lane", "Back Lane", "King Street",
    "Queen Street", "Bridge Street", "Chapel Row", "Water Lane", "North Road", "Flowergate",
    "Northgate", "Westgate", "Union Street", "Park Lane", "Castle Hill", "Well Yard",
    "Fold Court", "Quarry Bank",
};

// Calendar order matters: month m, counted from 1, is at index m - 1, so June (6) is at index 5.
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Years ascend in steps of ten, so index i holds 1841 + 10 * i; index 4 is 1881. The dates use the
// month spellings above, with no leading zero on the day. HO107 serves two years, and only the
// number ranges tell them apart: 1 to 1465 for 1841, then 1466 to 2531 for 1851. Both ends belong
// to the range, so 1851 has 2531 - 1466 + 1 = 1066 numbers. Extending either range across that
// border would make them overlap.
const CensusYear kCensusYears[] = {
    {1841, "6 Jun", "HO107", 1, 1465},  {1851, "30 Mar", "HO107", 1466, 2531},
    {1861, "7 Apr", "RG9", 1, 4543},    {1871, "2 Apr", "RG10", 1, 6087},
    {1881, "3 Apr", "RG11", 1, 5632},   {1891, "5 Apr", "RG12", 1, 4708},
    {1901, "31 Mar", "RG13", 1, 5338},  {1911, "2 Apr", "RG14", 1, 9999},
};

}  // namespace

// The arrays have static storage, so a returned view stays valid until the program ends and can be
// kept or copied freely. Indexing a span is not checked: the caller keeps the index below size().
std::span<const char *const> common_surnames() { return kCommonSurnames; }
std::span<const char *const> surname_stems() { return kSurnameStems; }
std::span<const char *const> surname_endings() { return kSurnameEndings; }
std::span<const char *const> male_given_names() { return kMaleGivenNames; }
std::span<const char *const> female_given_names() { return kFemaleGivenNames; }
std::span<const char *const> church_dedications() { return kChurchDedications; }
std::span<const Town> towns() { return kTowns; }
std::span<const char *const> street_names() { return kStreetNames; }
// Has size 12, so a month number counted from 1 needs 1 subtracted before indexing.
std::span<const char *const> month_abbreviations() { return kMonths; }
std::span<const CensusYear> census_years() { return kCensusYears; }

}  // namespace sigindex::corpus
