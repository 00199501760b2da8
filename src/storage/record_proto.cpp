/*
 * Converts records to and from the messages of db.proto through protobuf reflection, driven by the
 * field tables in record_schema.hpp. Encoding runs fill over a record's table, and setField picks
 * the setter from the member's C++ type, calling fill again for nested records. Decoding mirrors
 * this with extract and getField. A new member type therefore needs a branch in both setField and
 * getField.
 */
#include "storage/record_proto.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <type_traits>

#include "db.pb.h"

namespace pernu {
namespace {

namespace pb = google::protobuf;

// Left undefined, so a record missing from PERNU_FOR_EACH_RECORD fails to compile. The message has
// the record's name in the global namespace.
template <class R>
struct ProtoOf;
#define PERNU_PROTO_OF(R)  \
  template <>              \
  struct ProtoOf<pernu::R> { \
    using type = ::R;      \
  };
PERNU_FOR_EACH_RECORD(PERNU_PROTO_OF)
#undef PERNU_PROTO_OF

using schema::IsVector;
using schema::IsMap;

// Declared ahead because setField and fill call each other.
template <class R>
void fill(pb::Message& msg, const R& r);

void setTime(pb::Message& ts, const Time& t) {
  const auto* d = ts.GetDescriptor();
  ts.GetReflection()->SetInt64(&ts, d->FindFieldByNumber(1), t.unixSeconds);
  ts.GetReflection()->SetInt32(&ts, d->FindFieldByNumber(2), t.nanos);
}

// Reflection insists on the accessor that matches the field's declared type, so the descriptor
// decides the width, not the C++ member.
void setInteger(pb::Message& msg, const pb::FieldDescriptor* fd, int64_t v) {
  if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
    msg.GetReflection()->SetInt32(&msg, fd, static_cast<int32_t>(v));
  } else {
    msg.GetReflection()->SetInt64(&msg, fd, v);
  }
}

// The order of the branches matters. bool is an integral type and has to be caught before the
// integers, and a vector of strings before other vectors, whose elements go to fill and so need a
// table of their own.
template <class M>
void setField(pb::Message& msg, const pb::FieldDescriptor* fd, const M& v) {
  const pb::Reflection* refl = msg.GetReflection();
  if constexpr (std::is_same_v<M, std::string>) {
    refl->SetString(&msg, fd, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    refl->SetBool(&msg, fd, v);
  } else if constexpr (std::is_integral_v<M>) {
    setInteger(msg, fd, v);
  } else if constexpr (std::is_floating_point_v<M>) {
    refl->SetDouble(&msg, fd, v);
  } else if constexpr (std::is_same_v<M, Time>) {
    // MutableMessage marks the field as present, so even a zero time is written.
    setTime(*refl->MutableMessage(&msg, fd), v);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    for (const auto& s : v) refl->AddString(&msg, fd, s);
  } else if constexpr (IsVector<M>::value) {
    for (const auto& e : v) fill(*refl->AddMessage(&msg, fd), e);
  } else if constexpr (IsMap<M>::value) {
    for (const auto& [key, value] : v) {
      pb::Message* entry = refl->AddMessage(&msg, fd);
      // On the wire a map is a repeated message with the key in field 1 and the value in field 2.
      const auto* ed = entry->GetDescriptor();
      entry->GetReflection()->SetString(entry, ed->FindFieldByNumber(1), key);
      fill(*entry->GetReflection()->MutableMessage(entry, ed->FindFieldByNumber(2)), value);
    }
  } else {
    fill(*refl->MutableMessage(&msg, fd), v);
  }
}

template <class R>
void fill(pb::Message& msg, const R& r) {
  // FindFieldByNumber returns null for a number the message lacks, so each number in the table has
  // to exist in db.proto.
  const pb::Descriptor* d = msg.GetDescriptor();
  std::apply([&](const auto&... f) { (setField(msg, d->FindFieldByNumber(f.proto), r.*(f.member)), ...); },
             schema::Record<R>::fields);
}

template <class R>
std::string encode(const R& record) {
  typename ProtoOf<R>::type msg;
  fill(msg, record);
  std::string out;
  {
    // The streams hand back unused buffer space when they are destroyed; `out` has its final
    // length only after this scope ends.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Sorts map entries by key, so that equal records give equal bytes.
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

template <class R>
void extract(const pb::Message& msg, R& r);

Time getTime(const pb::Message& ts) {
  const auto* d = ts.GetDescriptor();
  return Time::local(ts.GetReflection()->GetInt64(ts, d->FindFieldByNumber(1)),
                     ts.GetReflection()->GetInt32(ts, d->FindFieldByNumber(2)));
}

template <class M>
void getField(const pb::Message& msg, const pb::FieldDescriptor* fd, M& v) {
  const pb::Reflection* refl = msg.GetReflection();
  if constexpr (std::is_same_v<M, std::string>) {
    v = refl->GetString(msg, fd);
  } else if constexpr (std::is_same_v<M, bool>) {
    v = refl->GetBool(msg, fd);
  } else if constexpr (std::is_integral_v<M>) {
    v = M(fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 ? refl->GetInt32(msg, fd) : refl->GetInt64(msg, fd));
  } else if constexpr (std::is_floating_point_v<M>) {
    v = refl->GetDouble(msg, fd);
  } else if constexpr (std::is_same_v<M, Time>) {
    // An absent time becomes Time(). Without the test, the default message would be read as
    // Time::local(0, 0).
    v = refl->HasField(msg, fd) ? getTime(refl->GetMessage(msg, fd)) : Time();
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // Lists are appended to, not cleared first, so the target has to start empty, as the fresh
    // Backup in decodeBackup does.
    for (int i = 0; i < refl->FieldSize(msg, fd); ++i) v.push_back(refl->GetRepeatedString(msg, fd, i));
  } else if constexpr (IsVector<M>::value) {
    for (int i = 0; i < refl->FieldSize(msg, fd); ++i) extract(refl->GetRepeatedMessage(msg, fd, i), v.emplace_back());
  } else if constexpr (IsMap<M>::value) {
    for (int i = 0; i < refl->FieldSize(msg, fd); ++i) {
      const pb::Message& entry = refl->GetRepeatedMessage(msg, fd, i);
      const auto* ed = entry.GetDescriptor();
      extract(entry.GetReflection()->GetMessage(entry, ed->FindFieldByNumber(2)),
              v[entry.GetReflection()->GetString(entry, ed->FindFieldByNumber(1))]);
    }
  } else {
    // For an absent message this reads the default instance, which gives default values.
    extract(refl->GetMessage(msg, fd), v);
  }
}

template <class R>
void extract(const pb::Message& msg, R& r) {
  const pb::Descriptor* d = msg.GetDescriptor();
  std::apply([&](const auto&... f) { (getField(msg, d->FindFieldByNumber(f.proto), r.*(f.member)), ...); },
             schema::Record<R>::fields);
}

}  // namespace

Result<Backup> decodeBackup(std::string_view bytes) {
  ::Backup msg;
  // Checks the encoding only: field numbers unknown to the message do not make it fail.
  if (!msg.ParseFromArray(bytes.data(), int(bytes.size()))) return Error::make("not a backup record");
  Backup out;
  extract(msg, out);
  return out;
}

#define PERNU_DEFINE_PROTO(R) \
  std::string encodeProto(const R& record) { return encode(record); }
PERNU_FOR_EACH_RECORD(PERNU_DEFINE_PROTO)
#undef PERNU_DEFINE_PROTO

}  // namespace pernu
