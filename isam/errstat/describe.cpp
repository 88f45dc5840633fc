// A plain sentence for each code the engine records. Codes 1 to 23 are shared
// by the modules; the others belong to the module of the same hundred (a few
// are recorded by a neighbouring module for the same condition).
#include "isam/errstat.h"

namespace {

// Pairs one recorded code with its wording. The text points at a string literal, so it stays valid
// for the whole run and nobody frees it.
struct Sentence {
  int code;
  const char *text;
};

// The codes are written here as plain numbers, not tied to the ERR_ macros or to a module's own
// defines, so a code renumbered there must be changed here by hand. Code 0 must stay out of the
// table, because its absence is what makes the lookup return null for it. The sentences carry no
// final full stop, since err_report appends a space and the bracketed reference. Where a sentence
// is split over two literals, the first must end in a space, as the compiler joins them with
// nothing between.
constexpr Sentence kSentences[] = {
    {1, "a seek failed"},
    {2, "a read came back short"},
    {5, "a write came back short"},
    {6, "no memory (when a store is created: its user header could not be written)"},
    {7, "the file could not be created"},
    {8, "the file could not be opened"},
    {9, "the file could not be closed"},
    {10, "the file already exists"},
    {11, "the database was not found: neither its .dt file nor its .st file exists"},
    {13, "refused by the sharing fields: other openers hold entries of the lock table"},
    {19, "refused by the sharing fields: the file is held exclusively"},
    {20, "a bad argument"},
    {21, "refused on a read-only file"},
    {22, "a bad magic number: the file does not begin with 310"},
    {23, "a lower step failed"},
    {101, "the user header could not be written when the file was created"},
    {105, "the page pool could not be set up"},
    {115, "the header could not be written when the file was created"},
    {117, "the slot handles could not be allocated when the file was created"},
    {126, "the file is missing"},
    {127, "an index can be added only through slot 0 of its file"},
    {128, "only a data file has a user header, and this is an index file"},
    {129, "write refused on a read-only file"},
    {131, "all header slots of the index file are defined"},
    {135, "the key is too long: with its discriminator it would exceed 100 bytes"},
    {137, "the header is too short: the file holds fewer than 250 bytes"},
    {138, "the slot handles could not be allocated"},
    {139, "the header area cannot be read: the file is shorter than its header slots"},
    {142, "the file was not closed cleanly (status 38), so it is opened read-only"},
    {143, "key kind 2 is refused"},
    {144, "the header cannot describe a valid file"},
    {145, "the head of a free chain is not a freed unit"},
    {146, "the file is full: the next unit would lie past the 31-bit address range"},
    {147, "a change failed part way, so the file is no longer marked clean"},
    {236, "all 20 scratch key areas are in use within one index operation"},
    {238, "the index is empty"},
    {239, "a node holds an image that no sound tree holds"},
    {240, "the tree is deeper than ten levels, or its child addresses loop"},
    {241,
     "the index's header is inconsistent: key length, order, node size, direction or root "
     "disagree"},
    {242, "the tree or its free chain is unsound"},
    {243,
     "a step through the index met an entry that is not past the one before it in key order: "
     "a key or a child address in the index is damaged"},
    {244,
     "a step through the index would pass over entries: a key of an inner node does not lie past "
     "the entries of the subtree before it, so the index is damaged"},
    {343, "a bad key description: a segment or a key's total length is out of range"},
    {344, "the key count is outside 1..10"},
    {345, "a key can be added only to a database of at most 8 keys"},
    {347, "there is no current record"},
    {348, "the current record was not read in full"},
    {350, "the key number is out of range"},
    {351, "the index leads to another record than the current one"},
    {353, "the record's old key is not in its index"},
    {354, "the record's old key could not be put back into its index"},
    {356, "a duplicate value for a unique key"},
    {357, "there are no pending keys"},
    {358, "the operation is for the other kind of database (fixed- or variable-length)"},
    {361,
     "the indexes are out of step with the data: an index's key count differs from the data "
     "file's record count"},
    {362, "the definition block or the index files do not describe this database"},
    {363, "a stored record does not fit the caller's buffer, or is shorter than its serial"},
    {364, "an index entry names a record number that holds no record"},
    {432, "the map file cannot be opened"},
    {433, "the store file cannot be opened"},
    {434, "the delete heap heads cannot be written"},
    {435,
     "the map and store files were not closed cleanly (status 38), so they are opened "
     "read-only"},
    {437, "the record is too long for the store's largest block"},
    {439, "an invalid handle"},
    {440, "a map entry, a delete heap list, the freed-number chain or a block image is damaged"},
    {441, "the map file's header describes no valid map and store pair"},
    {442,
     "the store file's copy of the block sizes disagrees with the map header, or the store is "
     "too short for its user header"},
    {443, "the files are full: a new block or record number would lie past a 32-bit offset"},
    {444, "a write went only part way, so the map and store files are no longer marked clean"},
};

}  // namespace

// Looks only at its argument, never at error_status, so a caller can ask about a code that was not
// the last one recorded. For example, 21 gives "refused on a read-only file", while 12 has no
// entry and gives null.
extern "C" const char *err_describe(int code) {
  // Walks the table from the top and relies on no ordering, so the ascending codes are for the
  // reader and a new entry works wherever it is put.
  for (const Sentence &s : kSentences) {
    // The first match wins, so a second entry with the same code would never be shown. For code 22
    // the scan passes 1, 2, 5 and so on and stops at the fourteenth entry. The pointer returned is
    // to the literal itself, not to the table entry.
    if (s.code == code) return s.text;
  }
  // Reached for 0 and for every code without an entry. Callers must test for null before using the
  // result as text: err_report does so before it builds a std::string, which may not be made from
  // a null pointer.
  return nullptr;
}
