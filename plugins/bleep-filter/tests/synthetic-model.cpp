/*
 * Builds small ONNX models by writing their protobuf bytes directly, and makes the audio that goes
 * with them. Fields are collected in message objects, graph_builder gathers nodes, tensors and
 * signatures, and its model method wraps them into a complete file. In the transducer, the encoder
 * turns log-mel frames into one onset score per token, the decoder contributes zeros, and the
 * joiner weighs the scores against a fixed blank logit. The encoder's h state carries the last
 * step of one call into the next. The token order given by the caller fixes the score columns, the
 * joiner columns and the ids in tokens.txt, so the same list must go to each builder.
 */
#include "synthetic-model.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "foundation/os-file.h"

namespace synthetic_model {
namespace {

// --- Protobuf wire format -------------------------------------------------------------

class message {
public:
	const std::string &bytes() const { return bytes_; }

	// Fields are appended in call order and never merged, so a repeated field is written by
	// calling this once per element.
	message &varint(int field, uint64_t value)
	{
		key(field, 0);
		raw_varint(value);
		return *this;
	}
	// Length-delimited field, used for strings, raw tensor data and nested messages alike.
	message &bytes(int field, const std::string &value)
	{
		key(field, 2);
		raw_varint(value.size());
		bytes_ += value;
		return *this;
	}
	// Copies the bytes as they are now, so a nested message must be complete before it is added.
	message &sub(int field, const message &value) { return bytes(field, value.bytes()); }

private:
	// The field number sits above three bits of wire type: field 20 as a varint gives 160, which
	// itself takes two bytes, A0 01.
	void key(int field, int wire_type) { raw_varint(((uint64_t)field << 3) | (uint64_t)wire_type); }
	void raw_varint(uint64_t value)
	{
		// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
		// AC 02. The test comes last so that 0 still writes one byte. A negative number cast to
		// unsigned, such as the -1 in a shape, takes ten bytes.
		do {
			unsigned char c = value & 0x7F;
			value >>= 7;
			if (value)
				c |= 0x80;
			bytes_ += (char)c;
		} while (value);
	}

	std::string bytes_;
};

// --- ONNX records -----------------------------------------------------------------------

enum data_type { FLOAT = 1, INT64 = 7 };
// These numbers come from the ONNX schema and go into the file as they are, so they cannot be
// renumbered.
enum attribute_type { ATTR_INT = 2, ATTR_INTS = 7 };

// The values are copied as they lie in memory, while ONNX raw data is little-endian, so this
// relies on a little-endian host. The product of dims must equal the number of values; empty dims
// make a scalar holding one value.
message float_tensor(const std::string &name, const std::vector<int64_t> &dims, const std::vector<float> &values)
{
	message t;
	for (int64_t d : dims)
		t.varint(1, (uint64_t)d);
	t.varint(2, FLOAT);
	t.bytes(8, name);
	t.bytes(9, std::string((const char *)values.data(), values.size() * sizeof(float)));
	return t;
}

// Always one-dimensional, which is the form Reshape and Slice expect for their shape and index
// inputs.
message int64_tensor(const std::string &name, const std::vector<int64_t> &values)
{
	message t;
	t.varint(1, values.size());
	t.varint(2, INT64);
	t.bytes(8, name);
	t.bytes(9, std::string((const char *)values.data(), values.size() * sizeof(int64_t)));
	return t;
}

// A dimension is a number, or 0 for the batch dimension "N".
message value_info(const std::string &name, data_type type, const std::vector<int64_t> &dims)
{
	message shape;
	for (int64_t d : dims) {
		message dim;
		// {0, 32, 80} therefore describes N x 32 x 80, leaving the batch size open so that several
		// streams can be decoded together.
		if (d > 0)
			dim.varint(1, (uint64_t)d);
		else
			dim.bytes(2, "N");
		shape.sub(1, dim);
	}
	message tensor_type;
	tensor_type.varint(1, type);
	tensor_type.sub(2, shape);
	message type_proto;
	type_proto.sub(1, tensor_type);
	message info;
	info.bytes(1, name);
	info.sub(2, type_proto);
	return info;
}

message int_attribute(const std::string &name, int64_t value)
{
	message a;
	a.bytes(1, name);
	a.varint(3, (uint64_t)value);
	// The type has to be stated next to the value, because it tells a reader which value field to
	// use.
	a.varint(20, ATTR_INT);
	return a;
}

message ints_attribute(const std::string &name, const std::vector<int64_t> &values)
{
	message a;
	a.bytes(1, name);
	for (int64_t v : values)
		a.varint(8, (uint64_t)v);
	a.varint(20, ATTR_INTS);
	return a;
}

// Collects the parts of one graph. Nodes are linked by name only: an input refers to a graph
// input, an initializer or the output of an earlier node. ONNX wants nodes sorted so that
// producers come before consumers, and they are written in the order they were added.
class graph_builder {
public:
	// Each node has a single output, and its own name is derived from it, so unique output names
	// give unique node names.
	void node(const std::string &op, const std::vector<std::string> &inputs, const std::string &output,
		  const std::vector<message> &attributes = {})
	{
		message n;
		for (const auto &in : inputs)
			n.bytes(1, in);
		n.bytes(2, output);
		n.bytes(3, output + "_node");
		n.bytes(4, op);
		for (const auto &a : attributes)
			n.sub(5, a);
		nodes_.push_back(n);
	}
	void initializer(const message &tensor) { initializers_.push_back(tensor); }
	void input(const message &info) { inputs_.push_back(info); }
	void output(const message &info) { outputs_.push_back(info); }

	std::string model(const std::vector<std::pair<std::string, std::string>> &metadata) const
	{
		message g;
		for (const auto &n : nodes_)
			g.sub(1, n);
		g.bytes(2, "synthetic");
		for (const auto &t : initializers_)
			g.sub(5, t);
		for (const auto &i : inputs_)
			g.sub(11, i);
		for (const auto &o : outputs_)
			g.sub(12, o);

		// Operator set 13 settles the forms used below: ReduceMean and ReduceProd take their axes
		// as attributes, while Slice takes its bounds as inputs. A newer set would need the
		// reductions rewritten.
		message opset;
		opset.bytes(1, "");
		opset.varint(2, 13);

		message m;
		m.varint(1, 8);
		m.bytes(2, "sorvel-tests");
		m.sub(7, g);
		m.sub(8, opset);
		// The speech library reads its model settings from these key and value strings.
		for (const auto &kv : metadata) {
			message entry;
			entry.bytes(1, kv.first);
			entry.bytes(2, kv.second);
			m.sub(14, entry);
		}
		return m.bytes();
	}

private:
	std::vector<message> nodes_;
	std::vector<message> initializers_;
	std::vector<message> inputs_;
	std::vector<message> outputs_;
};

// --- The model ------------------------------------------------------------------------

constexpr int mel_bins = 80;
// In 10 ms feature frames, so one encoder call covers 0.32 s.
constexpr int frames_per_call = 32;
// Eight steps of 40 ms. frames_per_call must stay a multiple of 4, or the first Reshape in the
// encoder no longer fits.
constexpr int encoder_frames = frames_per_call / 4;

double mel(double hz)
{
	return 1127.0 * log(1.0 + hz / 700.0);
}

// The filter bank's bin whose centre is nearest to hz (80 bins over 20..7600 Hz).
int mel_bin(double hz)
{
	const double low = mel(20.0);
	// 80 overlapping triangular filters have 82 edge points, which leaves 81 equal gaps on the mel
	// scale.
	const double delta = (mel(7600.0) - low) / (mel_bins + 1);
	// Bin b has its centre b + 1 gaps above the low edge, hence the -1. 500 Hz comes to about 15.9
	// and gives bin 16; 1500 Hz gives bin 36.
	int bin = (int)lround((mel(hz) - low) / delta - 1.0);
	// Tones beyond either end of the bank are held to the first or last bin.
	return bin < 0 ? 0 : (bin >= mel_bins ? mel_bins - 1 : bin);
}

// Two scores per token, "bins at the tone minus neighbouring bins" and "bins at the tone
// minus all the rest", each as one column of a matrix over the averaged log-mel frame;
// the slope and threshold of the sigmoid that follows are folded in.
constexpr float score_slope = 8.0f;
// The sigmoid sees 8 x (score - 3): a score of 3 gives 0.5, 4 gives about 0.9997 and 2 about
// 0.0003, so the result is close to a yes or no.
constexpr float score_threshold = 3.0f;

std::vector<float> score_matrix(const std::vector<tone_token> &tokens)
{
	const size_t k = tokens.size();
	// Row-major, one row per mel bin and two columns per token: bin b, column j is at b * 2k + j.
	std::vector<float> w((size_t)mel_bins * 2 * k, 0.0f);
	for (size_t t = 0; t < k; t++) {
		const int c = mel_bin(tokens[t].hz);
		std::vector<int> tone, near, rest;
		for (int b = 0; b < mel_bins; b++) {
			const int d = b > c ? b - c : c - b;
			// For 500 Hz (bin 16) the tone takes bins 15 to 17, the neighbours are 8 to 12 and 20
			// to 24, and the rest is 0 to 12 and 20 to 79. Bins two or three away go into no list,
			// so a tone spilling into them does not count against itself.
			if (d <= 1)
				tone.push_back(b);
			if (d >= 4 && d <= 8)
				near.push_back(b);
			if (d >= 4)
				rest.push_back(b);
		}
		// Dividing by the list size turns sums into averages. Each column then adds up to zero, +8
		// and -8, so a change in volume, which shifts all log-mel bins by about the same amount,
		// cancels out.
		auto add = [&](const std::vector<int> &bins, size_t column, float sign) {
			for (int b : bins)
				w[(size_t)b * 2 * k + column] += sign * score_slope / (float)bins.size();
		};
		add(tone, 2 * t, 1.0f);
		add(near, 2 * t, -1.0f);
		add(tone, 2 * t + 1, 1.0f);
		add(rest, 2 * t + 1, -1.0f);
	}
	return w;
}

// These values must agree with the graph: one layer, state h of width k (d_model) and state c of
// width 1 (rnn_hidden_size). T equals decode_chunk_len, so successive calls read frames that do
// not overlap.
std::vector<std::pair<std::string, std::string>> encoder_metadata(size_t k)
{
	return {{"model_type", "lstm"},
		{"num_encoder_layers", "1"},
		{"T", std::to_string(frames_per_call)},
		{"decode_chunk_len", std::to_string(frames_per_call)},
		{"rnn_hidden_size", "1"},
		{"d_model", std::to_string(k)}};
}

std::string encoder_model(const std::vector<tone_token> &tokens,
			  const std::vector<std::pair<std::string, std::string>> &metadata)
{
	const int64_t k = (int64_t)tokens.size();
	graph_builder g;
	g.input(value_info("x", FLOAT, {0, frames_per_call, mel_bins}));
	g.input(value_info("h", FLOAT, {1, 0, k}));
	g.input(value_info("c", FLOAT, {1, 0, 1}));
	g.output(value_info("encoder_out", FLOAT, {0, encoder_frames, k}));
	g.output(value_info("next_h", FLOAT, {1, 0, k}));
	g.output(value_info("next_c", FLOAT, {1, 0, 1}));

	// Splits N x 32 x 80 into N x 8 x 4 x 80; -1 lets the batch size be worked out at run time.
	g.initializer(int64_tensor("steps_shape", {-1, encoder_frames, 4, mel_bins}));
	g.initializer(float_tensor("score_w", {mel_bins, 2 * k}, score_matrix(tokens)));
	g.initializer(float_tensor("score_b", {2 * k}, std::vector<float>((size_t)(2 * k), -score_slope * score_threshold)));
	// Puts a token's two scores side by side on the last axis. This works because score_matrix
	// keeps them in adjacent columns, 2t and 2t + 1.
	g.initializer(int64_tensor("pair_shape", {-1, encoder_frames, k, 2}));
	g.initializer(float_tensor("one", {}, {1.0f}));
	g.initializer(int64_tensor("first", {0}));
	g.initializer(int64_tensor("before_last", {encoder_frames - 1}));
	g.initializer(int64_tensor("last_end", {encoder_frames}));
	g.initializer(int64_tensor("frame_axis", {1}));

	// Average the four 10 ms frames of each 40 ms step.
	g.node("Reshape", {"x", "steps_shape"}, "steps");
	g.node("ReduceMean", {"steps"}, "mean", {ints_attribute("axes", {2}), int_attribute("keepdims", 0)});
	g.node("MatMul", {"mean", "score_w"}, "scores_raw");
	g.node("Add", {"scores_raw", "score_b"}, "scores");
	g.node("Sigmoid", {"scores"}, "squashed");
	g.node("Reshape", {"squashed", "pair_shape"}, "pairs");
	// The product acts as a logical and: a token is present only when its tone stands out both
	// from the neighbouring bins and from the whole spectrum.
	g.node("ReduceProd", {"pairs"}, "present", {ints_attribute("axes", {3}), int_attribute("keepdims", 0)});
	// Keep onsets only: each frame against the one before, the first against the state.
	g.node("Transpose", {"h"}, "h_frames", {ints_attribute("perm", {1, 0, 2})});
	// Steps 0 to 6; with the state put in front they line up as the predecessors of steps 0 to 7.
	g.node("Slice", {"present", "first", "before_last", "frame_axis"}, "earlier");
	g.node("Concat", {"h_frames", "earlier"}, "previous", {int_attribute("axis", 1)});
	g.node("Sub", {"one", "previous"}, "absent_before");
	// Presence 0, 1, 1, 0 after a silent state gives 0, 1, 0, 0, so a held tone scores once, at
	// its start.
	g.node("Mul", {"present", "absent_before"}, "encoder_out");
	// Step 7 alone becomes the next call's h. Without it, a tone lasting across a call boundary
	// would count as a new onset.
	g.node("Slice", {"present", "before_last", "last_end", "frame_axis"}, "last");
	g.node("Transpose", {"last"}, "next_h", {ints_attribute("perm", {1, 0, 2})});
	// The lstm model type carries two states; this one is passed through unused.
	g.node("Identity", {"c"}, "next_c");
	return g.model(metadata);
}

bool write_file(const std::string &path, const std::string &bytes)
{
	FILE *file = os_fopen(path.c_str(), "wb");
	if (!file)
		return false;
	const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
	// Closing comes first in the condition so that it happens after a short write too. It can also
	// fail by itself, when buffered data cannot be flushed.
	return fclose(file) == 0 && ok;
}

} // namespace

std::string encoder_bytes(const std::vector<tone_token> &tokens)
{
	return encoder_model(tokens, encoder_metadata(tokens.size()));
}

std::string encoder_bytes_without(const std::vector<tone_token> &tokens, const std::string &metadata_key)
{
	auto metadata = encoder_metadata(tokens.size());
	for (auto it = metadata.begin(); it != metadata.end(); ++it) {
		if (it->first == metadata_key) {
			// Erasing invalidates the iterator, so the loop has to end here. A key that is not
			// present leaves the metadata complete.
			metadata.erase(it);
			break;
		}
	}
	return encoder_model(tokens, metadata);
}

// Every output reads in0, so asking for outputs requires at least one input.
std::string shaped_model(size_t inputs, size_t outputs, const metadata_list &metadata)
{
	graph_builder g;
	for (size_t i = 0; i < inputs; i++)
		g.input(value_info("in" + std::to_string(i), FLOAT, {0, 1}));
	for (size_t o = 0; o < outputs; o++) {
		g.output(value_info("out" + std::to_string(o), FLOAT, {0, 1}));
		g.node("Identity", {"in0"}, "out" + std::to_string(o));
	}
	return g.model(metadata);
}

metadata_list zipformer2_metadata(const std::string &key, const std::string &value)
{
	metadata_list metadata = {{"model_type", "zipformer2"},   {"encoder_dims", "192,256"},
				  {"query_head_dims", "32,32"},    {"value_head_dims", "12,12"},
				  {"num_heads", "4,4"},            {"num_encoder_layers", "2,3"},
				  {"cnn_module_kernels", "31,31"}, {"left_context_len", "128,64"},
				  {"T", "45"},                     {"decode_chunk_len", "32"}};
	// Only replaces existing entries; a key that is not in the list is not added.
	for (auto &kv : metadata)
		if (kv.first == key)
			kv.second = value;
	return metadata;
}

std::string decoder_bytes(const std::vector<tone_token> &tokens)
{
	const int64_t k = (int64_t)tokens.size();
	graph_builder g;
	g.input(value_info("y", INT64, {0, 2}));
	g.output(value_info("decoder_out", FLOAT, {0, k}));
	// Two rows for the two context tokens in y. With all weights zero, the output is zero whatever
	// was decoded before.
	g.initializer(float_tensor("zero_w", {2, k}, std::vector<float>((size_t)(2 * k), 0.0f)));
	// MatMul needs both operands of one type, and token ids arrive as int64.
	g.node("Cast", {"y"}, "y_float", {int_attribute("to", FLOAT)});
	g.node("MatMul", {"y_float", "zero_w"}, "decoder_out");
	return g.model({{"vocab_size", std::to_string(k + 1)}, {"context_size", "2"}});
}

// Logits: blank at 10, token i at 20 x its onset score. The wide margins keep a beam
// search with hotword bonuses from inventing tokens where the encoder saw none.
std::string joiner_bytes(const std::vector<tone_token> &tokens)
{
	const int64_t k = (int64_t)tokens.size();
	std::vector<float> select((size_t)(k * (k + 1)), 0.0f);
	// Row i feeds column i + 1, since column 0 is the blank. For two tokens the entries are at 1
	// and 5, giving rows 0 20 0 and 0 0 20.
	for (int64_t i = 0; i < k; i++)
		select[(size_t)(i * (k + 1) + i + 1)] = 20.0f;
	std::vector<float> bias((size_t)(k + 1), 0.0f);
	// A token overtakes the blank once its onset score exceeds 0.5: a clear onset gives 20 against
	// 10, none gives 0 against 10.
	bias[0] = 10.0f;

	graph_builder g;
	g.input(value_info("encoder_out", FLOAT, {0, k}));
	g.input(value_info("decoder_out", FLOAT, {0, k}));
	g.output(value_info("logit", FLOAT, {0, k + 1}));
	g.initializer(float_tensor("select", {k, k + 1}, select));
	g.initializer(float_tensor("blank_bias", {k + 1}, bias));
	g.node("Add", {"encoder_out", "decoder_out"}, "joined");
	g.node("MatMul", {"joined", "select"}, "scaled");
	g.node("Add", {"scaled", "blank_bias"}, "logit");
	return g.model({});
}

std::string tokens_text(const std::vector<tone_token> &tokens)
{
	std::string text = "<blk> 0\n";
	// Ids start at 1 after the blank and must match the joiner's columns.
	for (size_t i = 0; i < tokens.size(); i++)
		text += tokens[i].text + " " + std::to_string(i + 1) + "\n";
	return text;
}

bool write_model(const std::string &folder, const std::vector<tone_token> &tokens)
{
	// If the folder cannot be made, the first write below fails and reports it. Writing stops at
	// the first failure, leaving earlier files in place.
	os_mkdirs(folder.c_str());
	return write_file(folder + "/encoder.onnx", encoder_bytes(tokens)) &&
	       write_file(folder + "/decoder.onnx", decoder_bytes(tokens)) &&
	       write_file(folder + "/joiner.onnx", joiner_bytes(tokens)) &&
	       write_file(folder + "/tokens.txt", tokens_text(tokens));
}

std::vector<float> tone_audio(double total_s, const std::vector<tone_at> &tones)
{
	std::vector<float> audio((size_t)(total_s * 16000.0), 0.0f);
	for (const auto &tone : tones) {
		const size_t first = (size_t)llround(tone.start_s * 16000.0);
		const size_t n = (size_t)llround(tone.length_s * 16000.0);
		// Samples are assigned, not added, so a later tone replaces an earlier one where they
		// overlap. Whatever runs past the end is cut off.
		for (size_t i = 0; i < n && first + i < audio.size(); i++)
			audio[first + i] = (float)(tone.amplitude * sin(6.283185307179586 * tone.hz * (double)i / 16000.0));
	}
	return audio;
}

library_config::library_config(const std::string &folder)
	: encoder(folder + "/encoder.onnx"), decoder(folder + "/decoder.onnx"), joiner(folder + "/joiner.onnx"),
	  tokens(folder + "/tokens.txt")
{
	// Clears every option first, so those not set below are zero or null; doing it later would
	// wipe the pointers. decoding_method stays null until the caller sets it.
	memset(&config, 0, sizeof(config));
	config.feat_config.sample_rate = 16000;
	config.feat_config.feature_dim = 80;
	config.model_config.transducer.encoder = encoder.c_str();
	config.model_config.transducer.decoder = decoder.c_str();
	config.model_config.transducer.joiner = joiner.c_str();
	config.model_config.tokens = tokens.c_str();
	config.model_config.num_threads = 1;
	config.model_config.provider = "cpu";
}

} // namespace synthetic_model
