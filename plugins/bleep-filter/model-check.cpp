/*
 * Reads an ONNX file's protobuf fields directly, without loading the model, and tests a tokens
 * file against the decoder's vocabulary. asr_model_check_onnx wraps the file in a proto_reader,
 * and parse_model and parse_graph use walk_message to fill one model_summary while seeking past
 * the weights. Once that walk has succeeded, the check for the role compares the summary with the
 * encoder type table or with fixed counts, through a metadata_checker. The first failure ends a
 * check and puts its text in the caller's reason buffer. asr_model_check_tokens depends on the
 * vocabulary size that a decoder check hands back.
 */
#include "model-check.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/os-file.h"

namespace {

// Protobuf field numbers of an ONNX model record.
constexpr uint64_t field_ir_version = 1;
constexpr uint64_t field_graph = 7;
constexpr uint64_t field_opset_import = 8;
constexpr uint64_t field_metadata_props = 14;

constexpr int64_t max_tokens_file_bytes = 16 << 20;

// A null or zero-sized buffer is allowed and gets no text. A message that does not fit is cut to
// size - 1 characters and still ends in a null.
void set_reason(char *reason, size_t size, const char *format, ...)
{
	if (!reason || !size)
		return;
	va_list args;
	va_start(args, format);
	vsnprintf(reason, size, format, args);
	va_end(args);
}

// Closes the file on whichever return ends the check; a null file, from a failed open, is left
// alone.
struct file_closer {
	FILE *file;
	~file_closer()
	{
		if (file)
			fclose(file);
	}
};

// Sequential reader that counts down the bytes left. remaining_ has to move together with the file
// position, so reads and seeks go through these methods, and a position can be reported as size
// minus remaining().
class proto_reader {
public:
	proto_reader(FILE *file, int64_t size) : file_(file), remaining_(size) {}

	bool at_end() const { return remaining_ == 0; }
	int64_t remaining() const { return remaining_; }

	// Seven bits per byte, lowest group first, with the top bit set while more follow: the bytes
	// AC 02 give 44 + (2 << 7) = 300. Bytes taken before a failure stay consumed, and *value is
	// then untouched.
	bool varint(uint64_t *value)
	{
		uint64_t result = 0;
		for (int shift = 0; shift < 70; shift += 7) {
			if (remaining_ <= 0)
				return false;
			const int c = fgetc(file_);
			if (c == EOF)
				return false;
			remaining_--;
			// Nine bytes fill bits 0 to 62, so a tenth may carry only bit 63. If the tenth byte
			// asks for yet another, the loop runs out and the varint is refused.
			if (shift == 63 && (c & 0x7E))
				return false;
			result |= (uint64_t)(c & 0x7F) << shift;
			if (!(c & 0x80)) {
				*value = result;
				return true;
			}
		}
		return false;
	}

	bool skip(uint64_t bytes)
	{
		// Seeking past the end of a file can succeed, so the bound has to come from remaining_. It
		// also keeps the casts to int64_t below in range.
		if (bytes > (uint64_t)remaining_)
			return false;
		if (os_fseeki64(file_, (int64_t)bytes, SEEK_CUR) != 0)
			return false;
		remaining_ -= (int64_t)bytes;
		return true;
	}

	bool read(uint64_t bytes, std::string *out)
	{
		if (bytes > (uint64_t)remaining_)
			return false;
		out->resize((size_t)bytes);
		// A zero-length field gives an empty string without calling fread. A short read fails and
		// leaves remaining_ as it was.
		if (bytes && fread(&(*out)[0], 1, (size_t)bytes, file_) != bytes)
			return false;
		remaining_ -= (int64_t)bytes;
		return true;
	}

private:
	FILE *file_;
	int64_t remaining_;
};

// Reads one field of a message held in memory; false when the bytes are not protobuf.
struct memory_field {
	// number and wire_type are the two parts of a field's key. value is the number itself for wire
	// type 0 and the length for wire type 2. data and size describe a payload only for wire type
	// 2, and data points into the caller's buffer, which must outlive it.
	uint64_t number;
	uint64_t wire_type;
	uint64_t value;
	const unsigned char *data;
	size_t size;
};

// p moves past the bytes taken even on failure, so callers give up on the whole record instead of
// retrying. Reaching end before a byte with a clear top bit is a failure.
bool memory_varint(const unsigned char *&p, const unsigned char *end, uint64_t *value)
{
	uint64_t result = 0;
	for (int shift = 0; shift < 70 && p < end; shift += 7) {
		const unsigned char c = *p++;
		result |= (uint64_t)(c & 0x7F) << shift;
		if (!(c & 0x80)) {
			*value = result;
			return true;
		}
	}
	return false;
}

// A key of 0x12 splits into number 2 and wire type 2, so a length and that many bytes follow.
// Fixed-width fields are stepped over without reporting a value, and group wire types make the
// record invalid.
bool memory_next(const unsigned char *&p, const unsigned char *end, memory_field *field)
{
	uint64_t key = 0;
	if (!memory_varint(p, end, &key))
		return false;
	field->number = key >> 3;
	field->wire_type = key & 7;
	field->data = nullptr;
	field->size = 0;
	switch (field->wire_type) {
	case 0:
		return memory_varint(p, end, &field->value);
	case 1:
		if (end - p < 8)
			return false;
		p += 8;
		return true;
	case 2:
		// The length is compared with the bytes left before p moves, so a huge length cannot carry
		// p beyond end.
		if (!memory_varint(p, end, &field->value) || field->value > (uint64_t)(end - p))
			return false;
		field->data = p;
		field->size = (size_t)field->value;
		p += field->size;
		return true;
	case 5:
		if (end - p < 4)
			return false;
		p += 4;
		return true;
	default:
		return false;
	}
}

// A metadata entry: key (1) and value (2), both texts.
bool parse_metadata_entry(const std::string &bytes, std::map<std::string, std::string> *metadata)
{
	const unsigned char *p = (const unsigned char *)bytes.data();
	const unsigned char *end = p + bytes.size();
	std::string key;
	std::string value;
	// The two fields may come in either order, and a repeated one replaces the earlier. An entry
	// lacking one of them is stored with an empty string there; an empty value later counts as
	// missing in metadata_checker::require.
	while (p < end) {
		memory_field field;
		if (!memory_next(p, end, &field))
			return false;
		if (field.wire_type == 2 && field.number == 1)
			key.assign((const char *)field.data, field.size);
		else if (field.wire_type == 2 && field.number == 2)
			value.assign((const char *)field.data, field.size);
	}
	(*metadata)[key] = value;
	return true;
}

// The name (field 1) of a value-info record, or of a tensor (field 8).
bool parse_name(const std::string &bytes, uint64_t name_field, std::string *name)
{
	const unsigned char *p = (const unsigned char *)bytes.data();
	const unsigned char *end = p + bytes.size();
	// A record without the name field still succeeds and leaves *name as it was, so a nameless
	// graph input is counted too. The loop goes on after a match, so damage behind the name is
	// still noticed.
	while (p < end) {
		memory_field field;
		if (!memory_next(p, end, &field))
			return false;
		if (field.wire_type == 2 && field.number == name_field)
			name->assign((const char *)field.data, field.size);
	}
	return true;
}

// What the library binds of a model: its metadata and, by position, its graph's inputs
// and outputs. Inputs that an initializer feeds are not inputs of the session.
struct model_summary {
	// All three flags must be set before a role's check runs; they tell a model from another file
	// that happens to parse as protobuf.
	bool has_ir_version = false;
	bool has_opset = false;
	bool has_graph = false;
	std::map<std::string, std::string> metadata;
	std::vector<std::string> inputs;
	size_t outputs = 0;
	std::set<std::string> initializers;

	// Computed after the walk because an initializer may stand before or after the input it feeds.
	// With inputs x, h and w and an initializer w, the result is 2.
	size_t free_inputs() const
	{
		size_t n = 0;
		for (const std::string &name : inputs)
			n += initializers.count(name) == 0;
		return n;
	}
};

// Protobuf field numbers inside a graph and a tensor.
constexpr uint64_t graph_field_initializer = 5;
constexpr uint64_t graph_field_input = 11;
constexpr uint64_t graph_field_output = 12;
constexpr uint64_t tensor_field_name = 8;
// Names and value-info records are short; weights (the bulk of a model) are skipped unread.
constexpr uint64_t max_record_bytes = 1 << 20;

// truncated is for a length that runs past the bytes available or a payload that cannot be read.
// Other rejections, an oversized record included, are not_protobuf.
enum class parse_result { ok, not_protobuf, truncated };

// Walks the fields of a message of length bytes at the reader's position. Numbers go to
// on_field(number, 0, value); a length-delimited field goes to on_field(number, 2, length),
// which consumes its bytes.
template<typename Fn> parse_result walk_message(proto_reader &reader, uint64_t length, Fn &&on_field)
{
	if (length > (uint64_t)reader.remaining())
		return parse_result::truncated;
	// end is a value of remaining(), which counts down: with 1000 bytes left and a length of 300,
	// the message is finished when 700 remain. This lets nested messages share one reader.
	const int64_t end = reader.remaining() - (int64_t)length;
	while (reader.remaining() > end) {
		uint64_t key = 0;
		// Protobuf has no field number 0, so a run of zero bytes is refused at its first key.
		if (!reader.varint(&key) || (key >> 3) == 0)
			return parse_result::not_protobuf;
		uint64_t value = 0;
		bool ok = true;
		switch (key & 7) {
		case 0:
			ok = reader.varint(&value);
			if (ok) {
				const parse_result inner = on_field(key >> 3, 0, value);
				if (inner != parse_result::ok)
					return inner;
			}
			break;
		// Fixed-width fields are passed over here, so callbacks see only wire types 0 and 2.
		case 1:
			ok = reader.skip(8);
			break;
		case 5:
			ok = reader.skip(4);
			break;
		case 2:
			ok = reader.varint(&value);
			// A field is held to its enclosing message, not just to the file; otherwise a wrong
			// length inside a tensor could swallow the graph fields after it.
			if (ok && value > (uint64_t)(reader.remaining() - end))
				return parse_result::truncated;
			if (ok) {
				const parse_result inner = on_field(key >> 3, 2, value);
				if (inner != parse_result::ok)
					return inner;
			}
			break;
		default:
			ok = false;
			break;
		}
		if (!ok)
			return parse_result::not_protobuf;
	}
	// A varint or fixed-width field can run across the end of the message. remaining() is then
	// below end, and the message is refused.
	return reader.remaining() == end ? parse_result::ok : parse_result::not_protobuf;
}

parse_result read_record(proto_reader &reader, uint64_t length, std::string *bytes)
{
	// Tested before the string is resized, so a damaged length cannot demand a huge allocation. A
	// record of exactly 1 MiB is accepted.
	if (length > max_record_bytes)
		return parse_result::not_protobuf;
	return reader.read(length, bytes) ? parse_result::ok : parse_result::truncated;
}

parse_result skip_field(proto_reader &reader, uint64_t length)
{
	return reader.skip(length) ? parse_result::ok : parse_result::truncated;
}

parse_result parse_graph(proto_reader &reader, uint64_t length, model_summary *model)
{
	return walk_message(reader, length, [&](uint64_t number, uint64_t wire, uint64_t bytes) {
		if (wire != 2)
			return parse_result::ok;
		std::string record;
		std::string name;
		if (number == graph_field_input || number == graph_field_output) {
			const parse_result r = read_record(reader, bytes, &record);
			if (r != parse_result::ok)
				return r;
			if (!parse_name(record, 1, &name))
				return parse_result::not_protobuf;
			// Inputs keep their names so that free_inputs can match them against the initializers;
			// for outputs a count is enough.
			if (number == graph_field_input)
				model->inputs.push_back(name);
			else
				model->outputs++;
			return parse_result::ok;
		}
		if (number == graph_field_initializer) {
			// The tensor is walked as a message of its own instead of being read whole. Its name
			// is found whether it stands before or after the weights, and the size limit applies
			// to the name alone.
			return walk_message(reader, bytes, [&](uint64_t field, uint64_t field_wire, uint64_t n) {
				if (field_wire != 2)
					return parse_result::ok;
				if (field != tensor_field_name)
					return skip_field(reader, n);
				const parse_result r = read_record(reader, n, &record);
				if (r == parse_result::ok)
					model->initializers.insert(record);
				return r;
			});
		}
		return skip_field(reader, bytes);
	});
}

parse_result parse_model(proto_reader &reader, int64_t size, model_summary *model)
{
	// The whole file is one message, so its size is the length to walk, and bytes after the last
	// real field must parse as fields too.
	return walk_message(reader, (uint64_t)size, [&](uint64_t number, uint64_t wire, uint64_t bytes) {
		// For a varint field the argument called bytes holds the value itself, so an IR version of
		// 0 counts as absent.
		if (wire == 0) {
			if (number == field_ir_version && bytes > 0)
				model->has_ir_version = true;
			return parse_result::ok;
		}
		if (number == field_metadata_props) {
			std::string record;
			const parse_result r = read_record(reader, bytes, &record);
			if (r != parse_result::ok)
				return r;
			return parse_metadata_entry(record, &model->metadata) ? parse_result::ok
									      : parse_result::not_protobuf;
		}
		if (number == field_graph) {
			model->has_graph = true;
			return parse_graph(reader, bytes, model);
		}
		// The operator set's content is not examined; its presence is enough, and the field is
		// then skipped like the unknown ones.
		if (number == field_opset_import)
			model->has_opset = true;
		return skip_field(reader, bytes);
	});
}

const char *role_name(asr_model_role role)
{
	switch (role) {
	case ASR_MODEL_ENCODER:
		return "encoder";
	case ASR_MODEL_DECODER:
		return "decoder";
	default:
		return "joiner";
	}
}

// The library ends the process on a value that is missing, empty, negative or not an
// integer; a value of 9 digits or fewer also keeps every count below computed in range.
bool parse_count(const std::string &text, int64_t *value)
{
	// The largest value accepted is 999999999, so atoll cannot overflow. The digit test refuses
	// signs, spaces and decimal points, while leading zeros pass: "007" gives 7.
	if (text.empty() || text.size() > 9)
		return false;
	for (char c : text)
		if (c < '0' || c > '9')
			return false;
	*value = atoll(text.c_str());
	return true;
}

bool parse_count_list(const std::string &text, std::vector<int64_t> *values)
{
	values->clear();
	size_t pos = 0;
	// "2,4,3" gives three values. Each piece must be a number by itself, so an empty text, "2,,3"
	// and a trailing comma as in "2," all fail on an empty piece.
	for (;;) {
		const size_t comma = text.find(',', pos);
		int64_t v = 0;
		if (!parse_count(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), &v))
			return false;
		values->push_back(v);
		if (comma == std::string::npos)
			return true;
		pos = comma + 1;
	}
}

// The encoder metadata each encoder type requires, and how many inputs its graph has.
enum class key_kind { count, positive, list };
// A count may be zero, a positive may not, and a list holds comma-separated counts. The kind also
// decides whether require stores the value in counts_ or in lists_.
struct required_key {
	const char *name;
	key_kind kind;
};
struct encoder_type {
	const char *name;
	std::vector<required_key> keys;
};

const std::vector<encoder_type> &encoder_types()
{
	// Built on the first call and kept for the life of the process, so check_encoder can hold a
	// pointer to an entry. Keys are tested in the order given here, which decides the one named in
	// the reason.
	static const std::vector<encoder_type> types = {
		{"lstm",
		 {{"num_encoder_layers", key_kind::count},
		  {"T", key_kind::positive},
		  {"decode_chunk_len", key_kind::positive},
		  {"rnn_hidden_size", key_kind::count},
		  {"d_model", key_kind::count}}},
		{"conformer",
		 {{"num_encoder_layers", key_kind::count},
		  {"T", key_kind::positive},
		  {"decode_chunk_len", key_kind::positive},
		  {"left_context", key_kind::count},
		  {"encoder_dim", key_kind::count},
		  {"pad_length", key_kind::count},
		  {"cnn_module_kernel", key_kind::count}}},
		{"zipformer",
		 {{"encoder_dims", key_kind::list},
		  {"attention_dims", key_kind::list},
		  {"num_encoder_layers", key_kind::list},
		  {"cnn_module_kernels", key_kind::list},
		  {"left_context_len", key_kind::list},
		  {"T", key_kind::positive},
		  {"decode_chunk_len", key_kind::positive}}},
		{"zipformer2",
		 {{"encoder_dims", key_kind::list},
		  {"query_head_dims", key_kind::list},
		  {"value_head_dims", key_kind::list},
		  {"num_heads", key_kind::list},
		  {"num_encoder_layers", key_kind::list},
		  {"cnn_module_kernels", key_kind::list},
		  {"left_context_len", key_kind::list},
		  {"T", key_kind::positive},
		  {"decode_chunk_len", key_kind::positive}}},
		{"ebranchformer",
		 {{"decode_chunk_len", key_kind::positive},
		  {"T", key_kind::positive},
		  {"num_hidden_layers", key_kind::count},
		  {"hidden_size", key_kind::count},
		  {"intermediate_size", key_kind::count},
		  {"csgu_kernel_size", key_kind::count},
		  {"merge_conv_kernel", key_kind::count},
		  {"left_context_len", key_kind::count},
		  {"num_heads", key_kind::count},
		  {"head_dim", key_kind::count}}},
	};
	return types;
}

// Checks one model for one role. It keeps a reference to the summary and the caller's reason
// pointer, so both must outlive it. count() and list() work only for keys that a successful
// require() has read.
class metadata_checker {
public:
	metadata_checker(const model_summary &model, asr_model_role role, char *reason, size_t reason_size)
		: model_(model), role_(role), reason_(reason), reason_size_(reason_size)
	{
	}

	// Every key of the list, read into counts_ and lists_ by name.
	bool require(const std::vector<required_key> &keys)
	{
		size_t list_length = 0;
		const char *first_list = nullptr;
		for (const required_key &key : keys) {
			auto it = model_.metadata.find(key.name);
			if (it == model_.metadata.end() || it->second.empty()) {
				set_reason(reason_, reason_size_, "%s metadata '%s' missing", role_name(role_), key.name);
				return false;
			}
			if (key.kind == key_kind::list) {
				std::vector<int64_t> values;
				if (!parse_count_list(it->second, &values)) {
					set_reason(reason_, reason_size_,
						   "%s metadata '%s' is not a list of whole numbers ('%.32s')",
						   role_name(role_), key.name, it->second.c_str());
					return false;
				}
				// The lists of one encoder must agree in length, as their entries belong together
				// by position. first_list moves on to the latest list, which serves equally well
				// because the lists before it had the same length.
				if (first_list && values.size() != list_length) {
					set_reason(reason_, reason_size_,
						   "%s metadata '%s' has %zu entries but '%s' has %zu",
						   role_name(role_), key.name, values.size(), first_list, list_length);
					return false;
				}
				first_list = key.name;
				list_length = values.size();
				lists_[key.name] = values;
				continue;
			}
			int64_t value = 0;
			// parse_count runs first, so value is compared with zero only once it has been set.
			if (!parse_count(it->second, &value) || (key.kind == key_kind::positive && value == 0)) {
				set_reason(reason_, reason_size_, "%s metadata '%s' is not a %s number ('%.32s')",
					   role_name(role_), key.name, key.kind == key_kind::positive ? "positive" : "whole",
					   it->second.c_str());
				return false;
			}
			counts_[key.name] = value;
		}
		return true;
	}

	// at() throws for a name that was not read, or was read as the other kind, so ask only for
	// keys in the list given to require().
	int64_t count(const char *name) const { return counts_.at(name); }
	const std::vector<int64_t> &list(const char *name) const { return lists_.at(name); }

	bool inputs(int64_t expected)
	{
		const size_t n = model_.free_inputs();
		if ((int64_t)n == expected)
			return true;
		set_reason(reason_, reason_size_, "%s graph has %zu inputs, its type needs %lld", role_name(role_), n,
			   (long long)expected);
		return false;
	}

	// With equal bounds the reason states the exact number. Callers without an upper bound pass
	// any_count, so a failure there can only mean too few, as the other wording says.
	bool outputs(size_t at_least, size_t at_most)
	{
		const size_t n = model_.outputs;
		if (n >= at_least && n <= at_most)
			return true;
		if (at_least == at_most)
			set_reason(reason_, reason_size_, "%s graph has %zu outputs, not %zu%s", role_name(role_), n,
				   at_least,
				   role_ == ASR_MODEL_DECODER ? " (a model of another family, not a transducer)" : "");
		else
			set_reason(reason_, reason_size_, "%s graph has %zu outputs, needs at least %zu", role_name(role_),
				   n, at_least);
		return false;
	}

private:
	const model_summary &model_;
	asr_model_role role_;
	char *reason_;
	size_t reason_size_;
	std::map<std::string, int64_t> counts_;
	std::map<std::string, std::vector<int64_t>> lists_;
};

// The largest size_t, which no output count can exceed.
constexpr size_t any_count = (size_t)-1;

bool check_encoder(const model_summary &model, char *reason, size_t reason_size)
{
	auto type = model.metadata.find("model_type");
	if (type == model.metadata.end() || type->second.empty()) {
		set_reason(reason, reason_size, "encoder metadata 'model_type' missing");
		return false;
	}
	const encoder_type *known = nullptr;
	for (const encoder_type &t : encoder_types())
		if (type->second == t.name)
			known = &t;
	if (!known) {
		set_reason(reason, reason_size, "encoder metadata 'model_type' is '%.32s', not a streaming transducer type",
			   type->second.c_str());
		return false;
	}

	metadata_checker check(model, ASR_MODEL_ENCODER, reason, reason_size);
	if (!check.require(known->keys))
		return false;
	// Held as a std::string so that the comparisons below compare text and not pointers.
	const std::string name = known->name;
	if (name == "lstm")
		return check.inputs(3) && check.outputs(3, 3);
	if (name == "conformer")
		return check.inputs(4) && check.outputs(3, any_count);
	// One input plus seven for each entry of encoder_dims: five entries need 1 + 7 * 5 = 36.
	if (name == "zipformer")
		return check.inputs(1 + 7 * (int64_t)check.list("encoder_dims").size()) && check.outputs(1, any_count);
	if (name == "zipformer2") {
		// Here the total number of layers counts, not the number of list entries: "2,2,3" gives 7
		// layers and 1 + 6 * 7 + 2 = 45 inputs.
		int64_t layers = 0;
		for (int64_t n : check.list("num_encoder_layers"))
			layers += n;
		return check.inputs(1 + 6 * layers + 2) && check.outputs(1, any_count);
	}
	// Reached only for ebranchformer, the one type left in the table: 12 layers need 1 + 4 * 12 +
	// 1 = 50 inputs. A type added to the table needs its own branch above, or it ends up here.
	return check.inputs(1 + 4 * check.count("num_hidden_layers") + 1) && check.outputs(1, any_count);
}

bool check_decoder(const model_summary &model, int64_t *vocab_size, char *reason, size_t reason_size)
{
	metadata_checker check(model, ASR_MODEL_DECODER, reason, reason_size);
	// Another output count than one is another model family, which the library would load
	// with other metadata.
	if (!check.require({{"vocab_size", key_kind::positive}, {"context_size", key_kind::positive}}) ||
	    !check.outputs(1, 1) || !check.inputs(1))
		return false;
	// Written only after the checks have passed; on failure the caller keeps the 0 stored by
	// asr_model_check_onnx.
	if (vocab_size)
		*vocab_size = check.count("vocab_size");
	return true;
}

bool check_joiner(const model_summary &model, char *reason, size_t reason_size)
{
	metadata_checker check(model, ASR_MODEL_JOINER, reason, reason_size);
	// The joiner has no metadata requirement, so require() is not called and only the graph's
	// shape is tested.
	return check.inputs(2) && check.outputs(1, any_count);
}

} // namespace

bool asr_model_check_onnx(const char *path, enum asr_model_role role, int64_t *vocab_size, char *reason,
			  size_t reason_size)
{
	if (vocab_size)
		*vocab_size = 0;
	if (!path) {
		set_reason(reason, reason_size, "no path");
		return false;
	}

	file_closer file = {os_fopen(path, "rb")};
	if (!file.file) {
		set_reason(reason, reason_size, "cannot be opened (%s)", strerror(errno));
		return false;
	}
	// This size becomes the reader's byte budget, so an empty file or an unknown size has to be
	// turned away first.
	const int64_t size = os_fgetsize(file.file);
	if (size <= 0) {
		set_reason(reason, reason_size, size == 0 ? "empty file" : "size unknown");
		return false;
	}

	proto_reader top(file.file, size);
	model_summary model;
	const parse_result result = parse_model(top, size, &model);
	if (result == parse_result::truncated) {
		// The position is what has been consumed so far: a 1000-byte file with 40 bytes remaining
		// is reported at byte 960.
		set_reason(reason, reason_size, "truncated (file %lld bytes, ends inside a field at byte %lld)",
			   (long long)size, (long long)(size - top.remaining()));
		return false;
	}
	if (result != parse_result::ok) {
		set_reason(reason, reason_size, "not an ONNX model (bad field at byte %lld)",
			   (long long)(size - top.remaining()));
		return false;
	}
	// Tested in this order, so when several parts are absent the reason names only the first.
	if (!model.has_ir_version || !model.has_opset || !model.has_graph) {
		set_reason(reason, reason_size, "not an ONNX model (%s missing)",
			   !model.has_ir_version ? "IR version" : (!model.has_opset ? "operator set" : "graph"));
		return false;
	}
	switch (role) {
	case ASR_MODEL_ENCODER:
		return check_encoder(model, reason, reason_size);
	case ASR_MODEL_DECODER:
		return check_decoder(model, vocab_size, reason, reason_size);
	default:
		return check_joiner(model, reason, reason_size);
	}
}

bool asr_model_check_tokens(const char *path, int64_t vocab_size, char *reason, size_t reason_size)
{
	if (!path) {
		set_reason(reason, reason_size, "no path");
		return false;
	}

	file_closer file = {os_fopen(path, "rb")};
	if (!file.file) {
		set_reason(reason, reason_size, "cannot be opened (%s)", strerror(errno));
		return false;
	}
	const int64_t size = os_fgetsize(file.file);
	// The upper limit comes before the allocation below, which takes the whole file into memory. A
	// file of exactly 16 MiB is still accepted.
	if (size <= 0 || size > max_tokens_file_bytes) {
		set_reason(reason, reason_size, size == 0 ? "empty file" : "implausible size (%lld bytes)",
			   (long long)size);
		return false;
	}
	std::string text((size_t)size, '\0');
	if (fread(&text[0], 1, text.size(), file.file) != text.size()) {
		set_reason(reason, reason_size, "read failed");
		return false;
	}
	// A null byte points to binary data or to text in a wider encoding such as UTF-16.
	if (text.find('\0') != std::string::npos) {
		set_reason(reason, reason_size, "not a text file");
		return false;
	}

	std::set<int64_t> ids;
	int64_t largest = -1;
	size_t line_no = 0;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		// The last line may lack a newline. eol is then the text's size, and pos ends up one past
		// it, which stops the loop.
		if (eol == std::string::npos)
			eol = text.size();
		const std::string line = text.substr(pos, eol - pos);
		pos = eol + 1;
		line_no++;

		// "symbol id", or a lone id whose symbol is the blank; the library ends the process
		// on a third field or an id that is not a number.
		std::vector<std::string> fields;
		size_t at = 0;
		// Treating \r as a separator makes CRLF files work. When a field reaches the end of the
		// line, at becomes npos, and the next search from there finds nothing and ends the loop.
		while ((at = line.find_first_not_of(" \t\r\v\f", at)) != std::string::npos) {
			const size_t stop = line.find_first_of(" \t\r\v\f", at);
			fields.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
			at = stop;
		}
		// Blank lines are passed over but stay in line_no, so reported numbers match the file.
		if (fields.empty())
			continue;
		if (fields.size() > 2) {
			set_reason(reason, reason_size, "line %zu has %zu fields, not 'symbol id'", line_no, fields.size());
			return false;
		}
		int64_t id = 0;
		// back() is the second field of a pair or the only field of a lone id.
		if (!parse_count(fields.back(), &id)) {
			set_reason(reason, reason_size,
				   fields.size() == 1 ? "line %zu is not 'symbol id'" : "line %zu has no numeric id",
				   line_no);
			return false;
		}
		if (!ids.insert(id).second) {
			set_reason(reason, reason_size, "id %lld appears twice (line %zu)", (long long)id, line_no);
			return false;
		}
		if (id > largest)
			largest = id;
	}
	if (ids.empty()) {
		set_reason(reason, reason_size, "no tokens");
		return false;
	}
	// An id the decoder can emit without a line in the table aborts the library at decode time.
	if (largest + 1 < vocab_size) {
		set_reason(reason, reason_size, "ids end at %lld but the decoder's vocabulary has %lld",
			   (long long)largest, (long long)vocab_size);
		return false;
	}
	// Finds gaps below the largest id. It stops at the first one, so it takes at most one step
	// more than there are ids. A vocab_size of 0 skips this test and the one above.
	for (int64_t id = 0; id < vocab_size; id++) {
		if (!ids.count(id)) {
			set_reason(reason, reason_size, "id %lld has no line but the decoder's vocabulary has %lld",
				   (long long)id, (long long)vocab_size);
			return false;
		}
	}
	return true;
}
