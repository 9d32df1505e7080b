// The checks a model folder's files pass before the speech library sees them: every
// streaming transducer type the library accepts, with each of its required metadata keys
// taken away in turn, wrong input and output counts, other model families, and the rules
// of tokens.txt. The library itself is never loaded here.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "model-check.h"
#include "synthetic-model.h"
#include "test-support.h"

namespace {

using synthetic_model::metadata_list;

// One well-formed encoder of each type: its metadata and the input and output counts its
// type needs (two stacks of 2 and 3 layers where the type has stacks).
struct encoder_shape {
	// Compared with shape_of's argument and shown in failure traces; the check itself reads the
	// type from the metadata.
	const char *type;
	metadata_list metadata;
	size_t inputs;
	size_t outputs;
};

// Built on the first call and kept for the whole run, so references into the list, such as the one
// shape_of returns, stay valid.
const std::vector<encoder_shape> &encoder_shapes()
{
	// The sums show how the input counts follow from the metadata: zipformer needs 1 + 7 * 2
	// stacks = 15, zipformer2 1 + 6 * 5 layers + 2 = 33, ebranchformer 1 + 4 * 3 layers + 1 = 14.
	// Whoever changes a layer or stack count here must change the input count with it.
	static const std::vector<encoder_shape> shapes = {
		{"lstm",
		 {{"model_type", "lstm"},
		  {"num_encoder_layers", "12"},
		  {"T", "32"},
		  {"decode_chunk_len", "32"},
		  {"rnn_hidden_size", "1024"},
		  {"d_model", "512"}},
		 3,
		 3},
		{"conformer",
		 {{"model_type", "conformer"},
		  {"num_encoder_layers", "12"},
		  {"T", "39"},
		  {"decode_chunk_len", "32"},
		  {"left_context", "64"},
		  {"encoder_dim", "512"},
		  {"pad_length", "7"},
		  {"cnn_module_kernel", "31"}},
		 4,
		 3},
		{"zipformer",
		 {{"model_type", "zipformer"},
		  {"encoder_dims", "384,384"},
		  {"attention_dims", "192,192"},
		  {"num_encoder_layers", "2,3"},
		  {"cnn_module_kernels", "31,31"},
		  {"left_context_len", "64,32"},
		  {"T", "39"},
		  {"decode_chunk_len", "32"}},
		 1 + 7 * 2,
		 2},
		{"zipformer2", synthetic_model::zipformer2_metadata(), 1 + 6 * 5 + 2, 3},
		{"ebranchformer",
		 {{"model_type", "ebranchformer"},
		  {"decode_chunk_len", "32"},
		  {"T", "40"},
		  {"num_hidden_layers", "3"},
		  {"hidden_size", "256"},
		  {"intermediate_size", "1024"},
		  {"csgu_kernel_size", "31"},
		  {"merge_conv_kernel", "31"},
		  {"left_context_len", "64"},
		  {"num_heads", "4"},
		  {"head_dim", "64"}},
		 1 + 4 * 3 + 1,
		 2},
	};
	return shapes;
}

// The smallest metadata with which a decoder passes here; one test expects the 500 back through
// the vocab pointer.
const metadata_list decoder_metadata = {{"vocab_size", "500"}, {"context_size", "2"}};

// Returns a changed copy, as the list is taken by value. A null value removes the key, while ""
// keeps it with an empty value; a key not yet in the list is appended.
metadata_list with(metadata_list metadata, const std::string &key, const char *value)
{
	for (auto it = metadata.begin(); it != metadata.end(); ++it) {
		if (it->first == key) {
			if (value)
				it->second = value;
			else
				metadata.erase(it);
			// Leaves at once, because erase has invalidated the iterator and the loop must not
			// advance it.
			return metadata;
		}
	}
	if (value)
		metadata.emplace_back(key, value);
	return metadata;
}

// Turns the checks' result and reason buffer into one string, so a test can compare passes and
// refusals alike. A test may call the helpers repeatedly, each call writing its input to the same
// path before checking it.
class ModelCheck : public ::testing::Test {
protected:
	void TearDown() override { remove(path.c_str()); }

	// The check of bytes as a file of role; the reason, or "" when it passes.
	std::string check(const std::string &bytes, asr_model_role role, int64_t *vocab = nullptr)
	{
		test_support::write_file_bytes(path, bytes);
		char reason[256] = "";
		// The reason is copied into the returned string before the local buffer goes away. Since
		// "" stands for a pass, a refusal shows only through a non-empty reason.
		return asr_model_check_onnx(path.c_str(), role, vocab, reason, sizeof(reason)) ? "" : reason;
	}

	std::string check_tokens(const std::string &text, int64_t vocab_size)
	{
		test_support::write_file_bytes(path, text);
		char reason[256] = "";
		return asr_model_check_tokens(path.c_str(), vocab_size, reason, sizeof(reason)) ? "" : reason;
	}

	// Used for model bytes and token text alike, so the file's extension says nothing about its
	// content.
	const std::string path = test_support::temp_path("model-check.bin");
};

TEST_F(ModelCheck, EveryTransducerEncoderTypeWithItsMetadataAndInputsPasses)
{
	for (const encoder_shape &shape : encoder_shapes()) {
		SCOPED_TRACE(shape.type);
		EXPECT_EQ(check(synthetic_model::shaped_model(shape.inputs, shape.outputs, shape.metadata), ASR_MODEL_ENCODER),
			  "");
	}
	// Starts at 0 so that the 500 below can only come from the check.
	int64_t vocab = 0;
	EXPECT_EQ(check(synthetic_model::shaped_model(1, 1, decoder_metadata), ASR_MODEL_DECODER, &vocab), "");
	EXPECT_EQ(vocab, 500);
	// A joiner passes with no metadata at all; its input and output counts are enough.
	EXPECT_EQ(check(synthetic_model::shaped_model(2, 1, {}), ASR_MODEL_JOINER), "");
}

// Each key of each type, taken away or emptied, is named; a value that is not a whole
// number, or a list with an element that is not one, is refused with its text.
TEST_F(ModelCheck, EveryRequiredEncoderKeyOfEveryTypeIsChecked)
{
	for (const encoder_shape &shape : encoder_shapes()) {
		for (const auto &kv : shape.metadata) {
			// A wrong model_type gets messages of its own, which the ModelCheckRefuses cases
			// cover.
			if (kv.first == "model_type")
				continue;
			SCOPED_TRACE(std::string(shape.type) + " " + kv.first);
			const std::string missing = "encoder metadata '" + kv.first + "' missing";
			EXPECT_EQ(check(synthetic_model::shaped_model(shape.inputs, shape.outputs,
								      with(shape.metadata, kv.first, nullptr)),
					ASR_MODEL_ENCODER),
				  missing);
			// An empty value must give the same message as an absent key, not one about a
			// malformed number.
			EXPECT_EQ(check(synthetic_model::shaped_model(shape.inputs, shape.outputs,
								      with(shape.metadata, kv.first, "")),
					ASR_MODEL_ENCODER),
				  missing);

			// A comma in the good value marks a list. "2,3" becomes "2,3,x" and a single "32"
			// becomes "-32". The longer list also differs in length from its siblings, yet the
			// complaint expected is the one about its element.
			const bool list = kv.second.find(',') != std::string::npos;
			const std::string bad = list ? kv.second + ",x" : "-" + kv.second;
			const std::string refused = check(synthetic_model::shaped_model(
								  shape.inputs, shape.outputs,
								  with(shape.metadata, kv.first, bad.c_str())),
							  ASR_MODEL_ENCODER);
			// Searching backwards from position 0 can match only at the start. The prefix stops
			// before the wording that differs: "list of whole numbers" or "positive number".
			EXPECT_EQ(refused.rfind("encoder metadata '" + kv.first + "' is not a ", 0), 0u) << refused;
			EXPECT_NE(refused.find("('" + bad + "')"), std::string::npos) << refused;
		}
	}
}

// One file that must be refused, with the exact text expected.
struct refused_file {
	// Becomes the last part of the test's name, so it must be unique in the suite and hold only
	// letters, digits and underscores.
	const char *name;
	std::string bytes;
	asr_model_role role;
	const char *reason;
};

// Without this, googletest would print the parameter as raw bytes.
void PrintTo(const refused_file &c, std::ostream *os)
{
	*os << c.name;
}

// ModelCheck already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ModelCheckRefuses : public ModelCheck, public ::testing::WithParamInterface<refused_file> {};

TEST_P(ModelCheckRefuses, WithItsReason)
{
	const refused_file &c = GetParam();
	EXPECT_EQ(check(c.bytes, c.role), c.reason);
}

// A type that is not listed yields the first shape, lstm.
const encoder_shape &shape_of(const char *type)
{
	for (const encoder_shape &shape : encoder_shapes())
		if (std::string(shape.type) == type)
			return shape;
	return encoder_shapes()[0];
}

// Keeps the counts right for the type, so the metadata change is the only thing to refuse.
std::string encoder_with(const char *type, const std::string &key, const char *value)
{
	const encoder_shape &s = shape_of(type);
	return synthetic_model::shaped_model(s.inputs, s.outputs, with(s.metadata, key, value));
}

// The reverse of encoder_with: the metadata stays complete and only the graph's counts are off.
std::string encoder_with_counts(const char *type, size_t inputs, size_t outputs)
{
	return synthetic_model::shaped_model(inputs, outputs, shape_of(type).metadata);
}

// Each case breaks one thing in an otherwise good file, so the reason cannot come from another
// rule. The output rules differ by type: lstm needs exactly 3, conformer at least 3. A trailing
// comma, as in "64,", counts as an empty element and is refused.
INSTANTIATE_TEST_SUITE_P(
	Files, ModelCheckRefuses,
	::testing::Values(
		refused_file{"NoModelType", encoder_with("zipformer2", "model_type", nullptr), ASR_MODEL_ENCODER,
			     "encoder metadata 'model_type' missing"},
		refused_file{"UnknownModelType", encoder_with("zipformer2", "model_type", "transformer"),
			     ASR_MODEL_ENCODER,
			     "encoder metadata 'model_type' is 'transformer', not a streaming transducer type"},
		refused_file{"ModelTypeInOtherCase", encoder_with("lstm", "model_type", "LSTM"), ASR_MODEL_ENCODER,
			     "encoder metadata 'model_type' is 'LSTM', not a streaming transducer type"},
		refused_file{"ListsOfDifferentLengths", encoder_with("zipformer2", "num_heads", "4,4,4"),
			     ASR_MODEL_ENCODER, "encoder metadata 'num_heads' has 3 entries but 'value_head_dims' has 2"},
		refused_file{"EmptyListElement", encoder_with("zipformer", "left_context_len", "64,"), ASR_MODEL_ENCODER,
			     "encoder metadata 'left_context_len' is not a list of whole numbers ('64,')"},
		refused_file{"ZeroChunk", encoder_with("conformer", "decode_chunk_len", "0"), ASR_MODEL_ENCODER,
			     "encoder metadata 'decode_chunk_len' is not a positive number ('0')"},
		refused_file{"Zipformer2WithTooFewInputs", encoder_with_counts("zipformer2", 32, 3), ASR_MODEL_ENCODER,
			     "encoder graph has 32 inputs, its type needs 33"},
		refused_file{"ZipformerWithTooManyInputs", encoder_with_counts("zipformer", 16, 2), ASR_MODEL_ENCODER,
			     "encoder graph has 16 inputs, its type needs 15"},
		refused_file{"EbranchformerWithTooFewInputs", encoder_with_counts("ebranchformer", 13, 2),
			     ASR_MODEL_ENCODER, "encoder graph has 13 inputs, its type needs 14"},
		refused_file{"LstmWithTwoOutputs", encoder_with_counts("lstm", 3, 2), ASR_MODEL_ENCODER,
			     "encoder graph has 2 outputs, not 3"},
		refused_file{"ConformerWithTwoOutputs", encoder_with_counts("conformer", 4, 2), ASR_MODEL_ENCODER,
			     "encoder graph has 2 outputs, needs at least 3"},
		refused_file{"DecoderWithTwoOutputs", synthetic_model::shaped_model(1, 2, decoder_metadata),
			     ASR_MODEL_DECODER, "decoder graph has 2 outputs, not 1 (a model of another family, not a transducer)"},
		refused_file{"DecoderWithTwoInputs", synthetic_model::shaped_model(2, 1, decoder_metadata),
			     ASR_MODEL_DECODER, "decoder graph has 2 inputs, its type needs 1"},
		refused_file{"DecoderWithoutContextSize",
			     synthetic_model::shaped_model(1, 1, with(decoder_metadata, "context_size", nullptr)),
			     ASR_MODEL_DECODER, "decoder metadata 'context_size' missing"},
		refused_file{"JoinerWithThreeInputs", synthetic_model::shaped_model(3, 1, {}), ASR_MODEL_JOINER,
			     "joiner graph has 3 inputs, its type needs 2"},
		refused_file{"JoinerWithoutOutputs", synthetic_model::shaped_model(2, 0, {}), ASR_MODEL_JOINER,
			     "joiner graph has 0 outputs, needs at least 1"}),
	[](const auto &info) { return std::string(info.param.name); });

// Truncated anywhere, a model is refused and the check never reads past the file.
TEST_F(ModelCheck, EveryCutOfAModelIsRefused)
{
	const std::string whole = synthetic_model::shaped_model(33, 3, shape_of("zipformer2").metadata);
	// The uncut model has to pass first, or the refusals below would prove nothing about cutting.
	ASSERT_EQ(check(whole, ASR_MODEL_ENCODER), "");
	// Tries the lengths 1, 8, 15 and so on, always short of the whole file.
	for (size_t cut = 1; cut < whole.size(); cut += 7) {
		const std::string reason = check(whole.substr(0, cut), ASR_MODEL_ENCODER);
		// Any reason will do, since the place of the cut decides which rule fails first.
		EXPECT_NE(reason, "") << "cut at " << cut;
	}
}

struct tokens_case {
	const char *name;
	const char *text;
	// The number of ids the decoder expects: with 3, the ids 0, 1 and 2 each need a line.
	int64_t vocab_size;
	const char *reason; // "" when the file passes
};

void PrintTo(const tokens_case &c, std::ostream *os)
{
	*os << c.name;
}

class TokensCheck : public ModelCheck, public ::testing::WithParamInterface<tokens_case> {};

TEST_P(TokensCheck, FollowsTheLibrarysRules)
{
	const tokens_case &c = GetParam();
	EXPECT_EQ(check_tokens(c.text, c.vocab_size), c.reason);
}

// Ids from the vocabulary size upwards are allowed, so id 3 passes with a vocabulary of 3. Ids 0,
// 1, 3, 4 with a vocabulary of 5 are refused for the missing 2, although the last id fits. A lone
// number is taken as an id, a lone symbol is refused, and blank lines count as no tokens.
INSTANTIATE_TEST_SUITE_P(
	Files, TokensCheck,
	::testing::Values(tokens_case{"Complete", "<blk> 0\n敏 1\n感 2\n", 3, ""},
			  tokens_case{"CarriageReturnsAndTabs", "<blk>\t0\r\n敏 1\r\n感  2\r\n", 3, ""},
			  tokens_case{"LoneIdIsTheBlankSymbol", "<blk> 0\n 1\n感 2\n", 3, ""},
			  tokens_case{"MoreLinesThanTheVocabulary", "<blk> 0\n敏 1\n感 2\n多 3\n", 3, ""},
			  tokens_case{"ThreeFields", "<blk> 0\n敏 感 1\n感 2\n", 3, "line 2 has 3 fields, not 'symbol id'"},
			  tokens_case{"IdNotAnInteger", "<blk> 0\n敏 1.5\n感 2\n", 3, "line 2 has no numeric id"},
			  tokens_case{"NegativeId", "<blk> 0\n敏 -1\n感 2\n", 3, "line 2 has no numeric id"},
			  tokens_case{"LoneSymbolWithoutId", "<blk>\n敏 1\n", 2, "line 1 is not 'symbol id'"},
			  tokens_case{"GapInTheIds", "<blk> 0\n敏 1\n感 3\n多 4\n", 5,
				      "id 2 has no line but the decoder's vocabulary has 5"},
			  tokens_case{"ShorterThanTheVocabulary", "<blk> 0\n敏 1\n", 3,
				      "ids end at 1 but the decoder's vocabulary has 3"},
			  tokens_case{"NoLines", "\n\n", 3, "no tokens"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
