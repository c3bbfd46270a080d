/*
 * Derives table layouts and relations from protobuf message descriptors. TableSchema turns each
 * storable field into a column, and Registry keeps one schema per descriptor. Each newly added
 * table makes the registry work out the relations of all its tables again, so messages can be
 * registered in any order. Relations point at schemas owned by the registry, and columns keep
 * pointers to their field descriptors, so both must outlive their users.
 */
#include "lib/db/Schema.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace db {

namespace {

using google::protobuf::FieldDescriptor;

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Returns nullopt for a field that gets no column: repeated fields, maps included, and types
// without a case below, such as messages and floating-point numbers.
std::optional<ColumnKind> kindOf(const FieldDescriptor* field) {
    if (field->is_repeated()) return std::nullopt;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL:
            return ColumnKind::boolean;
        case FieldDescriptor::CPPTYPE_INT32:
        case FieldDescriptor::CPPTYPE_ENUM:
            return ColumnKind::int32;
        case FieldDescriptor::CPPTYPE_INT64:
        // An unsigned 32-bit value can exceed the int32 range, so it is widened: 4294967295 fits
        // only in int64.
        case FieldDescriptor::CPPTYPE_UINT32:
            return ColumnKind::int64;
        case FieldDescriptor::CPPTYPE_STRING:
            // Raw bytes have no text column; no stored record carries them.
            if (field->type() == FieldDescriptor::TYPE_BYTES) return std::nullopt;
            return ColumnKind::string;
        default:
            return std::nullopt;
    }
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower() is undefined for negative values other than EOF, which a plain char may
               // hold; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Capitalises each word and drops the underscore before a lower-case letter: "user_id" gives
// "UserId". A leading underscore becomes X, so "_id" gives "XId". An underscore before a digit
// stays, so "a_1" gives "A_1". Existing capitals are kept, so "ID" remains "ID".
std::string ColumnNameOf(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_' && i == 0) {
            out += 'X';
        } else if (c == '_' && i + 1 < s.size() && isLower(s[i + 1])) {
            // "_x" starts a new word: the underscore goes, x is capitalised below.
        } else if (isDigit(c)) {
            out += c;
        } else {
            // The rest of the lower-case run is copied below, so the loop next sees an underscore,
            // digit or capital. A letter after a digit therefore starts a new word: "a1b" gives
            // "A1B".
            if (isLower(c)) c = static_cast<char>(c - 'a' + 'A');
            out += c;
            while (i + 1 < s.size() && isLower(s[i + 1])) out += s[++i];
        }
    }
    return out;
}

TableSchema::TableSchema(const google::protobuf::Descriptor* descriptor)
    : name_(descriptor->name()), descriptor_(descriptor) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        auto kind = kindOf(field);
        if (!kind) continue;
        Column column;
        column.name = ColumnNameOf(field->name());
        column.kind = *kind;
        column.field = field;
        // The match is on the exact field name "ID"; "id" makes an ordinary column, and the table
        // then has no primary key.
        if (field->name() == "ID") {
            column.primaryKey = true;
            // A string ID is still the primary key, but the caller must supply its value.
            column.autoIncrement = *kind == ColumnKind::int32 || *kind == ColumnKind::int64;
            // Taken before the push, so it is the index this column is about to get. An index
            // stays valid when columns_ reallocates, unlike a pointer.
            primaryKeyIndex_ = static_cast<int>(columns_.size());
        }
        columns_.push_back(std::move(column));
    }
}

// The pointer refers into columns_ and lasts only as long as the schema; null means the table has
// no key.
const Column* TableSchema::primaryKey() const {
    return primaryKeyIndex_ < 0 ? nullptr : &columns_[static_cast<size_t>(primaryKeyIndex_)];
}

const Column* TableSchema::findColumn(std::string_view name, bool caseSensitive) const {
    for (const Column& column : columns_) {
        if (caseSensitive ? column.name == name : equalIgnoringCase(column.name, name))
            return &column;
    }
    return nullptr;
}

// Adding a descriptor twice returns the existing schema. Schemas are held by unique_ptr, so
// references returned earlier stay valid as tables_ grows.
const TableSchema& Registry::add(const google::protobuf::Descriptor* descriptor) {
    if (const TableSchema* existing = find(descriptor)) return *existing;
    tables_.push_back(std::make_unique<TableSchema>(descriptor));
    // Earlier tables may have members of the new type, so their relations are resolved again too.
    resolveRelations();
    return *tables_.back();
}

const TableSchema* Registry::find(const google::protobuf::Descriptor* descriptor) const {
    for (const auto& table : tables_)
        if (table->descriptor() == descriptor) return table.get();
    return nullptr;
}

const TableSchema* Registry::find(std::string_view tableName) const {
    for (const auto& table : tables_)
        if (table->name() == tableName) return table.get();
    return nullptr;
}

// Relations follow the naming of the stored tables: a member M of record R is
//  - belongsTo when R has the column M + "ID" (the member's key),
//  - hasOne / hasMany when the member's table has the column R + "ID".
void Registry::resolveRelations() {
    for (auto& table : tables_) {
        // Rebuilt from nothing to avoid duplicates; pointers to a table's earlier relations become
        // invalid here.
        table->relations_.clear();
        const google::protobuf::Descriptor* d = table->descriptor();
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* field = d->field(i);
            // A map field also reports a message type, its generated entry type, so it needs its
            // own test.
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
            const TableSchema* target = find(field->message_type());
            // A target that is not registered yet is skipped and picked up when it is added.
            if (!target || !target->primaryKey()) continue;
            const Column* ownKey = table->primaryKey();
            if (!field->is_repeated()) {
                // A member "owner" whose table has the key "ID" looks for the column "OwnerID" in
                // this table.
                std::string belongsKey = ColumnNameOf(field->name()) + target->primaryKey()->name;
                if (table->findColumn(belongsKey)) {
                    table->relations_.push_back(
                        {RelationKind::belongsTo, field, target, belongsKey});
                    // When both keys exist, belongsTo wins and the target's column is not
                    // examined.
                    continue;
                }
            }
            if (!ownKey) continue;
            // A record "User" with the key "ID" looks for "UserID" in the target. This uses the
            // message name as written, without ColumnNameOf().
            std::string childKey = table->name() + ownKey->name;
            if (target->findColumn(childKey)) {
                table->relations_.push_back(
                    {field->is_repeated() ? RelationKind::hasMany : RelationKind::hasOne, field,
                     target, childKey});
            }
        }
    }
}

}  // namespace db
