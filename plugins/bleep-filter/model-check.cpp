#include "model-check.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "foundation/os-file.h"

namespace {

// Protobuf field numbers of an ONNX model record.
constexpr uint64_t field_ir_version = 1;
constexpr uint64_t field_graph = 7;
constexpr uint64_t field_opset_import = 8;
constexpr uint64_t field_metadata_props = 14;

// Metadata values are short texts; anything this large is not a model written for us.
constexpr uint64_t max_metadata_bytes = 1 << 20;
constexpr int64_t max_tokens_file_bytes = 16 << 20;

void set_reason(char *reason, size_t size, const char *format, ...)
{
	if (!reason || !size)
		return;
	va_list args;
	va_start(args, format);
	vsnprintf(reason, size, format, args);
	va_end(args);
}

struct file_closer {
	FILE *file;
	~file_closer()
	{
		if (file)
			fclose(file);
	}
};

class proto_reader {
public:
	proto_reader(FILE *file, int64_t size) : file_(file), remaining_(size) {}

	bool at_end() const { return remaining_ == 0; }
	int64_t remaining() const { return remaining_; }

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
	uint64_t number;
	uint64_t wire_type;
	uint64_t value;
	const unsigned char *data;
	size_t size;
};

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

// The library reads these values with atoi: anything but a positive decimal number would
// reach it as 0 or garbage.
bool positive_number(const std::string &text)
{
	if (text.empty() || text.size() > 9)
		return false;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
	}
	return atoi(text.c_str()) > 0;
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

bool check_metadata(const std::map<std::string, std::string> &metadata, asr_model_role role, int64_t *vocab_size,
		    char *reason, size_t reason_size)
{
	static const char *const lstm_keys[] = {"num_encoder_layers", "T", "decode_chunk_len", "rnn_hidden_size",
						"d_model"};
	static const char *const decoder_keys[] = {"vocab_size", "context_size"};

	auto require_numbers = [&](const char *const *keys, size_t count) {
		for (size_t i = 0; i < count; i++) {
			auto it = metadata.find(keys[i]);
			if (it == metadata.end()) {
				set_reason(reason, reason_size, "%s metadata '%s' missing", role_name(role), keys[i]);
				return false;
			}
			if (!positive_number(it->second)) {
				set_reason(reason, reason_size, "%s metadata '%s' is not a positive number ('%.32s')",
					   role_name(role), keys[i], it->second.c_str());
				return false;
			}
		}
		return true;
	};

	if (role == ASR_MODEL_ENCODER) {
		auto type = metadata.find("model_type");
		if (type == metadata.end() || type->second.empty()) {
			set_reason(reason, reason_size, "encoder metadata 'model_type' missing");
			return false;
		}
		if (type->second == "lstm")
			return require_numbers(lstm_keys, sizeof(lstm_keys) / sizeof(lstm_keys[0]));
		return true;
	}
	if (role == ASR_MODEL_DECODER) {
		if (!require_numbers(decoder_keys, 2))
			return false;
		if (vocab_size)
			*vocab_size = atoi(metadata.at("vocab_size").c_str());
	}
	return true;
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
	const int64_t size = os_fgetsize(file.file);
	if (size <= 0) {
		set_reason(reason, reason_size, size == 0 ? "empty file" : "size unknown");
		return false;
	}

	proto_reader reader(file.file, size);
	bool has_ir_version = false;
	bool has_opset = false;
	uint64_t graph_bytes = 0;
	std::map<std::string, std::string> metadata;
	while (!reader.at_end()) {
		uint64_t key = 0;
		if (!reader.varint(&key) || (key >> 3) == 0) {
			set_reason(reason, reason_size, "not an ONNX model (bad field at byte %lld)",
				   (long long)(size - reader.remaining()));
			return false;
		}
		const uint64_t number = key >> 3;
		const uint64_t wire_type = key & 7;
		uint64_t value = 0;
		bool ok = true;
		switch (wire_type) {
		case 0:
			ok = reader.varint(&value);
			if (ok && number == field_ir_version)
				has_ir_version = value > 0;
			break;
		case 1:
			ok = reader.skip(8);
			break;
		case 5:
			ok = reader.skip(4);
			break;
		case 2:
			ok = reader.varint(&value);
			if (!ok)
				break;
			if (value > (uint64_t)reader.remaining()) {
				set_reason(reason, reason_size, "truncated (a field of %llu bytes at byte %lld, file %lld bytes)",
					   (unsigned long long)value, (long long)(size - reader.remaining()),
					   (long long)size);
				return false;
			}
			if (number == field_metadata_props) {
				std::string bytes;
				ok = value <= max_metadata_bytes && reader.read(value, &bytes) &&
				     parse_metadata_entry(bytes, &metadata);
			} else {
				if (number == field_graph)
					graph_bytes += value;
				else if (number == field_opset_import)
					has_opset = true;
				ok = reader.skip(value);
			}
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) {
			set_reason(reason, reason_size, "not an ONNX model (bad field at byte %lld)",
				   (long long)(size - reader.remaining()));
			return false;
		}
	}

	if (!has_ir_version || !has_opset || graph_bytes == 0) {
		set_reason(reason, reason_size, "not an ONNX model (%s missing)",
			   !has_ir_version ? "IR version" : (!has_opset ? "operator set" : "graph"));
		return false;
	}
	return check_metadata(metadata, role, vocab_size, reason, reason_size);
}

bool asr_model_check_tokens(const char *path, int64_t *max_id, char *reason, size_t reason_size)
{
	if (max_id)
		*max_id = -1;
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
		if (eol == std::string::npos)
			eol = text.size();
		std::string line = text.substr(pos, eol - pos);
		pos = eol + 1;
		line_no++;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty())
			continue;

		// "symbol id": the id is the last field; the symbol may itself be a blank.
		const size_t sep = line.find_last_of(" \t");
		if (sep == std::string::npos) {
			set_reason(reason, reason_size, "line %zu is not 'symbol id'", line_no);
			return false;
		}
		const std::string id_text = line.substr(sep + 1);
		bool numeric = !id_text.empty() && id_text.size() <= 9;
		for (char c : id_text)
			numeric = numeric && c >= '0' && c <= '9';
		if (!numeric) {
			set_reason(reason, reason_size, "line %zu has no numeric id", line_no);
			return false;
		}
		const int64_t id = atoi(id_text.c_str());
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
	if (max_id)
		*max_id = largest;
	return true;
}
