#include "lib/db/Database.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <cctype>

#include "lib/db/Backends.hpp"
#include "lib/db/Binding.hpp"
#include "lib/db/ConnectionString.hpp"
#include "lib/db/Diagnostics.hpp"
#include "lib/db/StatementCache.hpp"
#include "lib/db/WalLimit.hpp"

namespace db {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Clock = std::chrono::steady_clock;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Value valueOf(const Message& record, const Column& column) {
    const auto* reflection = record.GetReflection();
    const FieldDescriptor* field = column.field;
    switch (column.kind) {
        case ColumnKind::boolean:
            return reflection->GetBool(record, field);
        case ColumnKind::int32:
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM)
                return static_cast<int32_t>(reflection->GetEnumValue(record, field));
            return reflection->GetInt32(record, field);
        case ColumnKind::int64:
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32)
                return static_cast<int64_t>(reflection->GetUInt32(record, field));
            return reflection->GetInt64(record, field);
        case ColumnKind::string:
            return reflection->GetString(record, field);
    }
    return std::string();
}

bool isZero(const Value& value) {
    return std::visit(Overloaded{
                          [](bool v) { return !v; },
                          [](int32_t v) { return v == 0; },
                          [](int64_t v) { return v == 0; },
                          [](const std::string& v) { return v.empty(); },
                      },
                      value);
}

void setInteger(Message& record, const Column& column, long long value) {
    const auto* reflection = record.GetReflection();
    const FieldDescriptor* field = column.field;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL:
            reflection->SetBool(&record, field, value != 0);
            break;
        case FieldDescriptor::CPPTYPE_INT32:
            reflection->SetInt32(&record, field, static_cast<int32_t>(value));
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            reflection->SetEnumValue(&record, field, static_cast<int>(value));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            reflection->SetInt64(&record, field, value);
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(&record, field, static_cast<uint32_t>(value));
            break;
        default:
            break;
    }
}

void setValue(Message& record, const Column& column, const Value& value) {
    std::visit(Overloaded{
                   [&](bool v) { setInteger(record, column, v ? 1 : 0); },
                   [&](int32_t v) { setInteger(record, column, v); },
                   [&](int64_t v) { setInteger(record, column, v); },
                   [&](const std::string& v) {
                       if (column.kind == ColumnKind::string)
                           record.GetReflection()->SetString(&record, column.field, v);
                   },
               },
               value);
}

void assignFromRow(Message& record, const TableSchema& table, const RowBuffer& row, size_t offset) {
    const auto* reflection = record.GetReflection();
    for (size_t i = 0; i < table.columns().size(); ++i) {
        const Column& column = table.columns()[i];
        const size_t at = offset + i;
        switch (column.kind) {
            case ColumnKind::boolean:
            case ColumnKind::int32:
                setInteger(record, column, row.intAt(at));
                break;
            case ColumnKind::int64:
                setInteger(record, column, row.longAt(at));
                break;
            case ColumnKind::string:
                reflection->SetString(&record, column.field, row.stringAt(at));
                break;
        }
    }
}

std::vector<ColumnKind> kindsOf(const TableSchema& table) {
    std::vector<ColumnKind> kinds;
    for (const Column& column : table.columns()) kinds.push_back(column.kind);
    return kinds;
}

Error fromSoci(const soci::soci_error& e) {
    Error error;
    error.kind = e.get_error_category() == soci::soci_error::connection_error
                     ? Error::Kind::connection
                     : Error::Kind::statement;
    error.message = e.get_error_message();
    if (error.message.empty()) error.message = e.what();
    while (!error.message.empty() && std::isspace(static_cast<unsigned char>(error.message.back())))
        error.message.pop_back();
    return error;
}

// A pooled session and its prepared statements, held by one thread at a time.
struct Leased {
    soci::session& session;
    StatementCache& cache;
};

}  // namespace

struct Database::Impl {
    Product product;
    Options options;
    std::unique_ptr<Dialect> dialect;
    std::unique_ptr<soci::connection_pool> pool;
    size_t poolSize = 0;
    // One per pooled session, at the session's pool position.
    mutable std::vector<StatementCache> caches;
    Registry registry;
    // SQLite database files only.
    std::unique_ptr<WalLimit> walLimit;

    // Takes a session from the pool for the lifetime of the object.
    class Lease {
      public:
        explicit Lease(const Impl& impl)
            : pool_(*impl.pool),
              position_(pool_.lease()),
              leased{pool_.at(position_), impl.caches[position_]} {}
        ~Lease() { pool_.give_back(position_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

      private:
        soci::connection_pool& pool_;
        size_t position_;

      public:
        Leased leased;
    };

    ~Impl() {
        // Statements refer to their session's connection: they go first.
        caches.clear();
        if (!pool) return;
        for (size_t i = 0; i < poolSize; ++i) {
            try {
                pool->at(i).close();
            } catch (...) {
            }
        }
    }

    void report(const Sql& sql, Clock::time_point started, int64_t rows, const Error* error) const {
        if (!options.diagnostics) return;
        ReportStatement(sql.text, Clock::now() - started, rows, error, options.slowThreshold);
    }

    // Whether a statement is kept prepared for its next run. Schema changes
    // and statements built by callers run once.
    enum class Reuse { yes, no };

    // Runs one statement on a leased session. `rowKinds` null means no result
    // rows; otherwise `onRow` sees each row. Returns the rows affected (or read).
    Result<int64_t> run(Leased& leased, const Sql& sql, const std::vector<ColumnKind>* rowKinds,
                        const std::function<void(const RowBuffer&)>& onRow,
                        Reuse reuse = Reuse::yes) const {
        const auto started = Clock::now();
        int64_t rows = 0;
        std::string key;
        if (!sql.reusable) reuse = Reuse::no;
        try {
            std::unique_ptr<StatementCache::Entry> once;
            StatementCache::Entry* entry = nullptr;
            if (reuse == Reuse::yes) {
                key = sql.text;
                key += '\0';
                key += StorageSignature(sql.params, rowKinds);
                entry = leased.cache.find(key);
                if (entry) entry->params.assign(sql.params);
            }
            if (!entry) {
                auto fresh = std::make_unique<StatementCache::Entry>(leased.session);
                soci::statement& st = fresh->statement;
                if (rowKinds) {
                    fresh->row = std::make_unique<RowBuffer>(*rowKinds);
                    fresh->row->bind(st);
                }
                fresh->params.bind(st, sql.params);
                st.alloc();
                // A statement run once leaves no server-side prepared statement behind.
                st.prepare(sql.text, reuse == Reuse::yes ? soci::details::st_repeatable_query
                                                         : soci::details::st_one_time_query);
                st.define_and_bind();
                if (reuse == Reuse::yes) {
                    entry = &leased.cache.add(key, std::move(fresh));
                } else {
                    once = std::move(fresh);
                    entry = once.get();
                }
            }
            bool got = entry->statement.execute(true);
            if (entry->row) {
                while (got) {
                    ++rows;
                    onRow(*entry->row);
                    got = entry->statement.fetch();
                }
            } else {
                rows = entry->statement.get_affected_rows();
            }
        } catch (const soci::soci_error& e) {
            Error error = fromSoci(e);
            // A failed statement is prepared afresh next time.
            if (!key.empty()) leased.cache.drop(key);
            // Failing because the server went away is the database's failure,
            // not the statement's: callers may keep the work and try again.
            if (recoverSession(leased)) error.kind = Error::Kind::connection;
            report(sql, started, rows, &error);
            return std::unexpected(std::move(error));
        } catch (const std::exception& e) {
            Error error{Error::Kind::statement, e.what()};
            report(sql, started, rows, &error);
            if (!key.empty()) leased.cache.drop(key);
            return std::unexpected(std::move(error));
        }
        report(sql, started, rows, nullptr);
        return rows;
    }

    // A session whose server went away is reopened for the next statement.
    // Its prepared statements belong to the old connection and go first.
    // Returns whether the connection had been lost.
    static bool recoverSession(Leased& leased) {
        try {
            if (leased.session.is_connected()) return false;
        } catch (...) {
        }
        try {
            leased.cache.clear();
            leased.session.reconnect();
        } catch (...) {
        }
        return true;
    }

    template <typename F>
    auto withSession(F&& work) const -> decltype(work(std::declval<Leased&>())) {
        try {
            Lease lease(*this);
            return work(lease.leased);
        } catch (const soci::soci_error& e) {
            return std::unexpected(fromSoci(e));
        } catch (const std::exception& e) {
            return std::unexpected(Error{Error::Kind::statement, e.what()});
        }
    }

    // After a write: the one writer that finds the SQLite log past its limit
    // checkpoints and truncates it. Its failure (readers that outlast the busy
    // timeout) is only reported; the next write tries again.
    void keepLogBounded(Leased& leased) const {
        if (!walLimit || !walLimit->Claim()) return;
        struct Release {
            WalLimit& limit;
            ~Release() { limit.Done(); }
        } release{*walLimit};
        Sql checkpoint;
        checkpoint << WalLimit::kCheckpoint;
        const std::vector<ColumnKind> row{ColumnKind::int32, ColumnKind::int32, ColumnKind::int32};
        (void)run(
            leased, checkpoint, &row, [](const RowBuffer&) {}, Reuse::no);
    }

    // Runs `work` inside a transaction opened by `begin`: committed when it
    // succeeds, rolled back when it fails. An empty `begin` runs it bare.
    template <typename T>
    Result<T> inTransaction(Leased& leased, const std::string& begin,
                            const std::function<Result<T>()>& work) const {
        if (begin.empty()) return work();
        Sql open;
        open << begin;
        if (auto opened = run(leased, open, nullptr, {}, Reuse::no); !opened)
            return std::unexpected(opened.error());
        Result<T> result = work();
        Sql end;
        end << (result ? "COMMIT" : "ROLLBACK");
        auto ended = run(leased, end, nullptr, {}, Reuse::no);
        if (result && !ended) return std::unexpected(ended.error());
        return result;
    }

    Result<int64_t> countRows(Leased& leased, const Sql& sql) const {
        const std::vector<ColumnKind> row{ColumnKind::int64};
        int64_t total = 0;
        auto ran = run(leased, sql, &row, [&total](const RowBuffer& r) { total = r.longAt(0); });
        if (!ran) return std::unexpected(ran.error());
        return total;
    }

    Result<Sql> rowsStatement(const TableSchema& t, const Query& query) const;
    Result<Sql> countStatement(const TableSchema& t, const Conditions& conditions) const;
    Result<void> readRows(Leased& leased, const TableSchema& t, const Sql& sql,
                          const std::function<Message&()>& next) const;

    const TableSchema* tableOf(const Message& record) const {
        return registry.find(record.GetDescriptor());
    }

    Result<const TableSchema*> requireTable(const Descriptor* descriptor) const {
        const TableSchema* table = registry.find(descriptor);
        if (!table)
            return std::unexpected(
                Error::Invalid("no table for record " + descriptor->full_name()));
        return table;
    }

    // WHERE clause over schema columns; `alias` qualifies the columns in joins.
    Result<void> where(Sql& sql, const TableSchema& table, const Conditions& conditions,
                       std::string_view alias) const {
        for (size_t i = 0; i < conditions.size(); ++i) {
            const Condition& condition = conditions[i];
            const Column* column = table.findColumn(condition.column);
            if (!column)
                return std::unexpected(
                    Error::Invalid("table " + table.name() + " has no column " + condition.column));
            sql << (i == 0 ? " WHERE " : " AND ");
            if (condition.anyOf.empty()) {
                sql << "1=0";  // IN () of nothing matches nothing
                continue;
            }
            if (!alias.empty()) sql << alias << ".";
            sql << dialect->quote(column->name);
            if (condition.anyOf.size() == 1) {
                sql << "=";
                sql.bind(condition.anyOf.front());
            } else {
                sql.reusable = false;
                sql << " IN (";
                for (size_t v = 0; v < condition.anyOf.size(); ++v) {
                    if (v) sql << ",";
                    sql.bind(condition.anyOf[v]);
                }
                sql << ")";
            }
        }
        return {};
    }

    std::string columnList(const TableSchema& table, std::string_view alias) const {
        std::string out;
        for (size_t i = 0; i < table.columns().size(); ++i) {
            if (i) out += ",";
            if (!alias.empty()) out += std::string(alias) + ".";
            out += dialect->quote(table.columns()[i].name);
        }
        return out;
    }

    // ---- writes

    enum class RowWrite { insert, upsert };

    // Writes one record row and its related members on one session.
    Result<void> write(Leased& leased, Message& record, RowWrite mode,
                       const std::vector<const Column*>& updates) const {
        const TableSchema* table = tableOf(record);
        if (!table)
            return std::unexpected(
                Error::Invalid("no table for record " + record.GetDescriptor()->full_name()));
        const auto* reflection = record.GetReflection();

        // Members this row refers to are written first, so their keys exist.
        for (const Relation& relation : table->relations()) {
            if (relation.kind != RelationKind::belongsTo ||
                !reflection->HasField(record, relation.field))
                continue;
            Message* member = reflection->MutableMessage(&record, relation.field);
            if (auto done = write(leased, *member, RowWrite::upsert, {}); !done) return done;
            const Column* foreignKey = table->findColumn(relation.foreignKey);
            setValue(record, *foreignKey, valueOf(*member, *relation.target->primaryKey()));
        }

        const Column* key = table->primaryKey();
        const bool keyIsZero = key && isZero(valueOf(record, *key));
        const bool generated = key && key->autoIncrement && keyIsZero;
        Result<void> done;
        if (!key || mode == RowWrite::insert || keyIsZero) {
            done = insertRow(leased, record, *table, generated);
        } else {
            std::vector<const Column*> columns;
            std::vector<Value> values;
            for (const Column& column : table->columns()) {
                columns.push_back(&column);
                values.push_back(valueOf(record, column));
            }
            Sql sql = dialect->upsert(*table, columns, values, updates);
            auto ran = run(leased, sql, nullptr, {});
            if (!ran) done = std::unexpected(ran.error());
        }
        if (!done) return done;

        // Members that refer to this row get its key and are written after it.
        for (const Relation& relation : table->relations()) {
            if (relation.kind == RelationKind::belongsTo) continue;
            const Column* foreignKey = relation.target->findColumn(relation.foreignKey);
            const Value ownKey = valueOf(record, *key);
            auto writeMember = [&](Message& member) -> Result<void> {
                setValue(member, *foreignKey, ownKey);
                return write(leased, member, RowWrite::upsert, {foreignKey});
            };
            if (relation.kind == RelationKind::hasOne) {
                if (!reflection->HasField(record, relation.field)) continue;
                if (auto r = writeMember(*reflection->MutableMessage(&record, relation.field)); !r)
                    return r;
            } else {
                const int size = reflection->FieldSize(record, relation.field);
                for (int i = 0; i < size; ++i)
                    if (auto r = writeMember(
                            *reflection->MutableRepeatedMessage(&record, relation.field, i));
                        !r)
                        return r;
            }
        }
        return {};
    }

    Result<void> insertRow(Leased& leased, Message& record, const TableSchema& table,
                           bool generated) const {
        std::vector<const Column*> columns;
        std::vector<Value> values;
        const Column* key = table.primaryKey();
        for (const Column& column : table.columns()) {
            if (generated && &column == key) continue;
            columns.push_back(&column);
            values.push_back(valueOf(record, column));
        }
        Sql sql = dialect->insert(table, columns, values, generated ? key : nullptr);
        if (!generated) {
            auto ran = run(leased, sql, nullptr, {});
            if (!ran) return std::unexpected(ran.error());
            return {};
        }
        long long id = 0;
        if (dialect->generatedId() == GeneratedId::inStatement) {
            const std::vector<ColumnKind> row{ColumnKind::int64};
            auto ran = run(leased, sql, &row, [&id](const RowBuffer& r) { id = r.longAt(0); });
            if (!ran) return std::unexpected(ran.error());
        } else {
            auto ran = run(leased, sql, nullptr, {});
            if (!ran) return std::unexpected(ran.error());
            Sql lastId;
            lastId << dialect->lastInsertIdQuery();
            const std::vector<ColumnKind> row{ColumnKind::int64};
            auto read = run(leased, lastId, &row, [&id](const RowBuffer& r) { id = r.longAt(0); });
            if (!read) return std::unexpected(read.error());
        }
        setInteger(record, *key, id);
        return {};
    }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(Product product, std::string_view connectionString,
                                                 const Options& options) {
    auto translated = TranslateConnectionString(product, connectionString);
    if (!translated) return std::unexpected(translated.error());

    auto impl = std::make_unique<Impl>();
    impl->product = product;
    impl->options = options;
    impl->dialect = MakeDialect(product);
    impl->poolSize = std::max<size_t>(1, options.poolSize);
    // Every connection to ":memory:" is a database of its own.
    if (product == Product::sqlite && SqlitePath(connectionString) == ":memory:")
        impl->poolSize = 1;
    if (product == Product::sqlite) {
        const std::string file = SqlitePath(connectionString);
        if (!file.empty() && file != ":memory:")
            impl->walLimit = std::make_unique<WalLimit>(file, options.sqliteWalLimit);
    }
    impl->pool = std::make_unique<soci::connection_pool>(impl->poolSize);
    impl->caches.resize(impl->poolSize);
    try {
        for (size_t i = 0; i < impl->poolSize; ++i) {
            soci::session& session = impl->pool->at(i);
            session.open(BackendFor(product), *translated);
            if (product == Product::sqlite) {
                // Parallel writers wait for the lock instead of failing, and
                // readers do not block the writer (write-ahead log).
                session << "PRAGMA busy_timeout = " +
                               std::to_string(options.sqliteBusyTimeout.count());
                std::string mode;
                session << "PRAGMA journal_mode = WAL", soci::into(mode);
                if (impl->walLimit) {
                    long long limit = 0;
                    session << impl->walLimit->SizeLimitPragma(), soci::into(limit);
                }
            }
        }
    } catch (const soci::soci_error& e) {
        Error error = fromSoci(e);
        error.kind = Error::Kind::connection;
        return std::unexpected(std::move(error));
    } catch (const std::exception& e) {
        return std::unexpected(Error{Error::Kind::connection, e.what()});
    }
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Product Database::product() const {
    return impl_->product;
}
const Dialect& Database::dialect() const {
    return *impl_->dialect;
}

const TableSchema& Database::registerTable(const Descriptor* descriptor) {
    return impl_->registry.add(descriptor);
}
const TableSchema* Database::table(const Descriptor* descriptor) const {
    return impl_->registry.find(descriptor);
}
const TableSchema* Database::table(std::string_view name) const {
    return impl_->registry.find(name);
}

Result<std::vector<std::string>> Database::existingColumns(const std::string& tableName) {
    return impl_->withSession([&](Leased& leased) -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        const std::vector<ColumnKind> row{ColumnKind::string};
        auto ran = impl_->run(
            leased, impl_->dialect->listColumns(tableName), &row,
            [&names](const RowBuffer& r) { names.push_back(r.stringAt(0)); }, Impl::Reuse::no);
        if (!ran) return std::unexpected(ran.error());
        return names;
    });
}

Result<void> Database::migrate(const TableSchema& table) {
    auto existing = existingColumns(table.name());
    if (!existing) return std::unexpected(existing.error());
    return impl_->withSession([&](Leased& leased) -> Result<void> {
        if (existing->empty()) {
            Sql create;
            create << impl_->dialect->createTable(table);
            auto ran = impl_->run(leased, create, nullptr, {}, Impl::Reuse::no);
            if (!ran) return std::unexpected(ran.error());
            return {};
        }
        const bool caseSensitive = impl_->dialect->identifiersCaseSensitive();
        for (const Column& column : table.columns()) {
            bool present =
                std::any_of(existing->begin(), existing->end(), [&](const std::string& name) {
                    if (caseSensitive) return name == column.name;
                    return name.size() == column.name.size() &&
                           std::equal(name.begin(), name.end(), column.name.begin(),
                                      [](char a, char b) {
                                          return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b));
                                      });
                });
            if (present) continue;
            Sql add;
            add << impl_->dialect->addColumn(table, column);
            auto ran = impl_->run(leased, add, nullptr, {}, Impl::Reuse::no);
            if (!ran) return std::unexpected(ran.error());
        }
        return {};
    });
}

Result<void> Database::insert(Message& record) {
    return impl_->withSession([&](Leased& leased) {
        auto done = impl_->write(leased, record, Impl::RowWrite::insert, {});
        if (done) impl_->keepLogBounded(leased);
        return done;
    });
}

Result<void> Database::save(Message& record) {
    const TableSchema* table = impl_->tableOf(record);
    if (!table)
        return std::unexpected(
            Error::Invalid("no table for record " + record.GetDescriptor()->full_name()));
    std::vector<const Column*> updates;
    for (const Column& column : table->columns())
        if (!column.primaryKey) updates.push_back(&column);
    return impl_->withSession([&](Leased& leased) {
        auto done = impl_->write(leased, record, Impl::RowWrite::upsert, updates);
        if (done) impl_->keepLogBounded(leased);
        return done;
    });
}

Result<void> Database::first(Message& record, const Conditions& conditions) {
    auto table = impl_->requireTable(record.GetDescriptor());
    if (!table) return std::unexpected(table.error());
    const TableSchema& t = **table;
    Sql sql;
    sql << "SELECT " << impl_->columnList(t, "") << " FROM " << impl_->dialect->quote(t.name());
    if (auto w = impl_->where(sql, t, conditions, ""); !w) return w;
    if (const Column* key = t.primaryKey()) sql << " ORDER BY " << impl_->dialect->quote(key->name);
    impl_->dialect->window(sql, Window{1, 0}, t.primaryKey() != nullptr);
    return impl_->withSession([&](Leased& leased) -> Result<void> {
        const auto started = Clock::now();
        const std::vector<ColumnKind> row = kindsOf(t);
        bool found = false;
        auto ran = impl_->run(leased, sql, &row, [&](const RowBuffer& r) {
            assignFromRow(record, t, r, 0);
            found = true;
        });
        if (!ran) return std::unexpected(ran.error());
        if (!found) {
            Error error = Error::NotFound();
            impl_->report(sql, started, 0, &error);
            return std::unexpected(std::move(error));
        }
        return {};
    });
}

Result<void> Database::firstJoined(Message& record, std::string_view member,
                                   const Conditions& conditions) {
    auto table = impl_->requireTable(record.GetDescriptor());
    if (!table) return std::unexpected(table.error());
    const TableSchema& t = **table;
    const Relation* relation = nullptr;
    for (const Relation& r : t.relations())
        if (r.field->name() == member && r.kind != RelationKind::hasMany) relation = &r;
    if (!relation)
        return std::unexpected(
            Error::Invalid("record " + t.name() + " has no member " + std::string(member)));
    const TableSchema& joined = *relation->target;
    const Dialect& d = *impl_->dialect;

    Sql sql;
    sql << "SELECT " << impl_->columnList(t, "t0") << "," << impl_->columnList(joined, "t1")
        << " FROM " << d.quote(t.name()) << " AS t0 LEFT JOIN " << d.quote(joined.name())
        << " AS t1 ON ";
    if (relation->kind == RelationKind::belongsTo)
        sql << "t0." << d.quote(relation->foreignKey) << "=t1."
            << d.quote(joined.primaryKey()->name);
    else
        sql << "t1." << d.quote(relation->foreignKey) << "=t0." << d.quote(t.primaryKey()->name);
    if (auto w = impl_->where(sql, t, conditions, "t0"); !w) return w;
    if (const Column* key = t.primaryKey()) sql << " ORDER BY t0." << d.quote(key->name);
    d.window(sql, Window{1, 0}, t.primaryKey() != nullptr);

    std::vector<ColumnKind> kinds = kindsOf(t);
    const size_t joinedOffset = kinds.size();
    const auto joinedKinds = kindsOf(joined);
    kinds.insert(kinds.end(), joinedKinds.begin(), joinedKinds.end());
    size_t joinedKeyIndex = joinedOffset;
    for (size_t i = 0; i < joined.columns().size(); ++i)
        if (joined.columns()[i].primaryKey) joinedKeyIndex = joinedOffset + i;

    return impl_->withSession([&](Leased& leased) -> Result<void> {
        const auto started = Clock::now();
        const std::vector<ColumnKind>& row = kinds;
        bool found = false;
        auto ran = impl_->run(leased, sql, &row, [&](const RowBuffer& r) {
            assignFromRow(record, t, r, 0);
            const auto* reflection = record.GetReflection();
            if (r.isNull(joinedKeyIndex)) {
                reflection->ClearField(&record, relation->field);
            } else {
                assignFromRow(*reflection->MutableMessage(&record, relation->field), joined, r,
                              joinedOffset);
            }
            found = true;
        });
        if (!ran) return std::unexpected(ran.error());
        if (!found) {
            Error error = Error::NotFound();
            impl_->report(sql, started, 0, &error);
            return std::unexpected(std::move(error));
        }
        return {};
    });
}

namespace {

Result<Sql> selectSql(const Dialect& d, const TableSchema& t, const Query& query,
                      const std::string& columns, const std::function<Result<void>(Sql&)>& where) {
    Sql sql;
    sql << "SELECT " << columns << " FROM " << d.quote(t.name());
    if (auto w = where(sql); !w) return std::unexpected(w.error());
    for (size_t i = 0; i < query.orderBy.size(); ++i) {
        const Column* column = t.findColumn(query.orderBy[i].column);
        if (!column)
            return std::unexpected(
                Error::Invalid("table " + t.name() + " has no column " + query.orderBy[i].column));
        sql << (i == 0 ? " ORDER BY " : ",") << d.quote(column->name)
            << (query.orderBy[i].descending ? " DESC" : "");
    }
    d.window(sql, query.window, !query.orderBy.empty());
    return sql;
}

}  // namespace

// The statements of find and count, shared with findCounted.
Result<Sql> Database::Impl::rowsStatement(const TableSchema& t, const Query& query) const {
    return selectSql(*dialect, t, query, columnList(t, ""),
                     [&](Sql& s) { return where(s, t, query.where, ""); });
}

Result<Sql> Database::Impl::countStatement(const TableSchema& t,
                                           const Conditions& conditions) const {
    return selectSql(*dialect, t, Query{}, "COUNT(*)",
                     [&](Sql& s) { return where(s, t, conditions, ""); });
}

Result<void> Database::Impl::readRows(Leased& leased, const TableSchema& t, const Sql& sql,
                                      const std::function<Message&()>& next) const {
    const std::vector<ColumnKind> row = kindsOf(t);
    auto ran = run(leased, sql, &row, [&](const RowBuffer& r) { assignFromRow(next(), t, r, 0); });
    if (!ran) return std::unexpected(ran.error());
    return {};
}

Result<void> Database::find(const Descriptor* descriptor, const Query& query,
                            const std::function<Message&()>& next) {
    auto table = impl_->requireTable(descriptor);
    if (!table) return std::unexpected(table.error());
    auto sql = impl_->rowsStatement(**table, query);
    if (!sql) return std::unexpected(sql.error());
    return impl_->withSession(
        [&](Leased& leased) { return impl_->readRows(leased, **table, *sql, next); });
}

Result<int64_t> Database::count(const Descriptor* descriptor, const Conditions& conditions) {
    auto table = impl_->requireTable(descriptor);
    if (!table) return std::unexpected(table.error());
    auto sql = impl_->countStatement(**table, conditions);
    if (!sql) return std::unexpected(sql.error());
    return impl_->withSession(
        [&](Leased& leased) -> Result<int64_t> { return impl_->countRows(leased, *sql); });
}

Result<int64_t> Database::findCounted(const Descriptor* descriptor, const Query& query,
                                      const Conditions& countWhere,
                                      const std::function<Message&()>& next) {
    auto table = impl_->requireTable(descriptor);
    if (!table) return std::unexpected(table.error());
    auto rowsSql = impl_->rowsStatement(**table, query);
    if (!rowsSql) return std::unexpected(rowsSql.error());
    auto countSql = impl_->countStatement(**table, countWhere);
    if (!countSql) return std::unexpected(countSql.error());
    return impl_->withSession([&](Leased& leased) -> Result<int64_t> {
        // Both reads see one snapshot: a row written meanwhile is in both or in neither.
        return impl_->inTransaction<int64_t>(
            leased, impl_->dialect->beginSnapshot(), [&]() -> Result<int64_t> {
                if (auto read = impl_->readRows(leased, **table, *rowsSql, next); !read)
                    return std::unexpected(read.error());
                return impl_->countRows(leased, *countSql);
            });
    });
}

Result<void> Database::insertAll(const std::vector<Message*>& records) {
    if (records.empty()) return {};
    return impl_->withSession([&](Leased& leased) -> Result<void> {
        auto done =
            impl_->inTransaction<void>(leased, impl_->dialect->beginWrite(), [&]() -> Result<void> {
                for (Message* record : records)
                    if (auto done = impl_->write(leased, *record, Impl::RowWrite::insert, {});
                        !done)
                        return done;
                return {};
            });
        if (done) impl_->keepLogBounded(leased);
        return done;
    });
}

Result<int64_t> Database::update(const Descriptor* descriptor, const Assignments& assignments,
                                 const Conditions& conditions) {
    auto table = impl_->requireTable(descriptor);
    if (!table) return std::unexpected(table.error());
    const TableSchema& t = **table;
    Sql sql;
    sql << "UPDATE " << impl_->dialect->quote(t.name()) << " SET ";
    for (size_t i = 0; i < assignments.size(); ++i) {
        const Column* column = t.findColumn(assignments[i].first);
        if (!column)
            return std::unexpected(
                Error::Invalid("table " + t.name() + " has no column " + assignments[i].first));
        if (i) sql << ",";
        sql << impl_->dialect->quote(column->name) << "=";
        sql.bind(assignments[i].second);
    }
    if (assignments.empty()) return std::unexpected(Error::Invalid("update without assignments"));
    if (conditions.empty()) {
        Error error = Error::Refused("WHERE conditions required");
        impl_->report(sql, Clock::now(), 0, &error);
        return std::unexpected(std::move(error));
    }
    if (auto w = impl_->where(sql, t, conditions, ""); !w) return std::unexpected(w.error());
    return impl_->withSession([&](Leased& leased) {
        auto changed = impl_->run(leased, sql, nullptr, {});
        if (changed) impl_->keepLogBounded(leased);
        return changed;
    });
}

Result<int64_t> Database::execute(const Sql& sql) {
    return impl_->withSession(
        [&](Leased& leased) { return impl_->run(leased, sql, nullptr, {}, Impl::Reuse::no); });
}

}  // namespace db
