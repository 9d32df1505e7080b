// Type registration: sizes, duplicates, required callbacks and flag adjustments.

#include "engine-fixture.h"

#include <cstring>

namespace {

const char *get_name(void *)
{
	return "name";
}
uint32_t get_size(void *)
{
	return 2;
}
bool audio_render(void *, uint64_t *, struct kiv_source_audio_mix *, uint32_t, size_t, size_t)
{
	return false;
}

int type_data_frees = 0;
void free_type_data(void *type_data)
{
	if (type_data)
		type_data_frees++;
}
int the_type_data = 0;

void *create(kiv_data_t *, void *)
{
	return nullptr;
}
void destroy(void *) {}
bool start(void *)
{
	return true;
}
void stop(void *, uint64_t) {}
void raw_audio(void *, struct audio_data *) {}
void raw_audio2(void *, size_t, struct audio_data *) {}
void encoded_packet(void *, struct encoder_packet *) {}

struct kiv_source_info source(const char *id, enum kiv_source_type type, uint32_t flags)
{
	struct kiv_source_info info = {};
	info.id = id;
	info.type = type;
	info.output_flags = flags;
	info.get_name = get_name;
	return info;
}

bool source_listed(bool (*enum_fn)(size_t, const char **), const char *id)
{
	const char *type_id = nullptr;
	for (size_t i = 0; enum_fn(i, &type_id); i++) {
		if (strcmp(type_id, id) == 0)
			return true;
	}
	return false;
}

TEST_F(EngineTest, BuiltInTypesAtStartup)
{
	EXPECT_EQ(kiv_get_source_output_flags("audio_line"), 0x1402u);
	EXPECT_TRUE(source_listed(kiv_enum_input_types, "audio_line"));
	// Scenes and groups register with their callbacks; groups may be duplicated, scenes are shared.
	EXPECT_EQ(kiv_get_source_output_flags("scene"), 0x280C9u);
	EXPECT_EQ(kiv_get_source_output_flags("group"), 0x28049u);
	EXPECT_FALSE(log.contains(LOG_ERROR, "kiv_register_source failed"));
}

TEST_F(EngineTest, SourceFlagsAreAdjustedAndRequiredCallbacksChecked)
{
	struct source_case {
		const char *id;
		enum kiv_source_type type;
		uint32_t flags;
		bool with_size;
		bool with_audio_render;
		uint32_t stored_flags; // 0: refused
		const char *message;
	} cases[] = {
		{"filter_audio", KIV_SOURCE_TYPE_FILTER, 0x2, false, false, 0x6, nullptr},
		{"transition", KIV_SOURCE_TYPE_TRANSITION, 0, false, true, 0x49, nullptr},
		{"transition_no_render", KIV_SOURCE_TYPE_TRANSITION, 0, false, false, 0,
		 "Required value 'audio_render' for 'transition_no_render' not found.  kiv_register_source failed."},
		{"transition_audio", KIV_SOURCE_TYPE_TRANSITION, 0x2, false, true, 0,
		 "kiv_register_source: Source 'transition_audio': Composite sources cannot be audio sources"},
		{"input_video", KIV_SOURCE_TYPE_INPUT, 0x1, false, false, 0,
		 "Required value 'get_width' for 'input_video' not found.  kiv_register_source failed."},
		{"input_async", KIV_SOURCE_TYPE_INPUT, 0x5, false, false, 0x5, nullptr},
		{"input_sized", KIV_SOURCE_TYPE_INPUT, 0x1, true, false, 0x1, nullptr},
		{"composite_async", KIV_SOURCE_TYPE_SCENE, 0x45, true, true, 0,
		 "kiv_register_source: Source 'composite_async': Composite sources cannot be async sources"},
		{"unknown_kind", (enum kiv_source_type)9, 0x2, false, false, 0,
		 "kiv_register_source: Tried to register unknown source type: 9"},
	};
	for (const source_case &c : cases) {
		struct kiv_source_info info = source(c.id, c.type, c.flags);
		if (c.with_size) {
			info.get_width = get_size;
			info.get_height = get_size;
		}
		if (c.with_audio_render)
			info.audio_render = audio_render;
		kiv_register_source(&info);
		EXPECT_EQ(kiv_get_source_output_flags(c.id), c.stored_flags) << c.id;
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << c.id;
		}
	}
	EXPECT_TRUE(source_listed(kiv_enum_filter_types, "filter_audio"));
	EXPECT_TRUE(source_listed(kiv_enum_transition_types, "transition"));
	EXPECT_FALSE(source_listed(kiv_enum_input_types, "transition"));

	// A transition's size callbacks are kept but reported as ignored.
	struct kiv_source_info sized_transition = source("sized_transition", KIV_SOURCE_TYPE_TRANSITION, 0);
	sized_transition.get_width = get_size;
	sized_transition.audio_render = audio_render;
	kiv_register_source(&sized_transition);
	EXPECT_TRUE(log.contains(LOG_WARNING,
				 "kiv_register_source: get_width ignored registering transition 'sized_transition'"));
	EXPECT_EQ(kiv_get_source_output_flags("sized_transition"), 0x49u);
}

TEST_F(EngineTest, SourceSizesAndVersions)
{
	// A table cut short before get_name counts as having none.
	struct kiv_source_info info = source("short_table", KIV_SOURCE_TYPE_INPUT, 0x2);
	kiv_register_source_s(&info, 16);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'get_name' for 'short_table' not found.  "
					    "kiv_register_source failed."));
	EXPECT_EQ(kiv_get_source_output_flags("short_table"), 0u);

	// Larger than the engine's table: refused, and its type data handed back.
	unsigned char bigger[sizeof(struct kiv_source_info) + 8] = {};
	info = source("too_big", KIV_SOURCE_TYPE_INPUT, 0x2);
	info.type_data = &the_type_data;
	info.free_type_data = free_type_data;
	memcpy(bigger, &info, sizeof(info));
	type_data_frees = 0;
	kiv_register_source_s((const struct kiv_source_info *)bigger, sizeof(bigger));
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_register_source: Tried to register kiv_source_info with size 416 "
					      "which is more than libkiv currently supports (408)"));
	EXPECT_EQ(kiv_get_source_output_flags("too_big"), 0u);
	EXPECT_EQ(type_data_frees, 1);

	// Size 0: nothing registered, nothing called.
	type_data_frees = 0;
	kiv_register_source_s(&info, 0);
	EXPECT_EQ(type_data_frees, 0);

	// Versions: x v2 twice is a duplicate; x v3 is stored as x_v3.
	struct kiv_source_info x = source("x", KIV_SOURCE_TYPE_INPUT, 0x2);
	x.version = 2;
	kiv_register_source(&x);
	kiv_register_source(&x);
	EXPECT_EQ(log.count(LOG_WARNING, "kiv_register_source: Source 'x' already exists!  Duplicate library?"), 1);
	x.version = 3;
	kiv_register_source(&x);
	EXPECT_EQ(kiv_get_source_output_flags("x_v2"), 0x2u);
	EXPECT_EQ(kiv_get_source_output_flags("x_v3"), 0x2u);
	EXPECT_EQ(kiv_get_source_output_flags("x"), 0u);
}

struct kiv_output_info output(const char *id, uint32_t flags)
{
	struct kiv_output_info info = {};
	info.id = id;
	info.flags = flags;
	info.get_name = get_name;
	info.create = (void *(*)(kiv_data_t *, kiv_output_t *))create;
	info.destroy = destroy;
	info.start = start;
	info.stop = stop;
	return info;
}

TEST_F(EngineTest, OutputRequiredCallbacksDuplicatesAndProtocols)
{
	struct kiv_output_info encoded = output("encoded", KIV_OUTPUT_ENCODED | KIV_OUTPUT_VIDEO);
	encoded.encoded_packet = encoded_packet;
	kiv_register_output(&encoded);
	EXPECT_TRUE(source_listed(kiv_enum_output_types, "encoded"));

	struct kiv_output_info raw = output("raw", KIV_OUTPUT_VIDEO);
	raw.type_data = &the_type_data;
	raw.free_type_data = free_type_data;
	type_data_frees = 0;
	kiv_register_output(&raw);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'raw_video' for 'raw' not found.  kiv_register_output "
					    "failed."));
	EXPECT_EQ(type_data_frees, 1);
	EXPECT_FALSE(source_listed(kiv_enum_output_types, "raw"));

	struct kiv_output_info multi = output("multi", KIV_OUTPUT_AUDIO | KIV_OUTPUT_MULTI_TRACK);
	multi.raw_audio = raw_audio;
	kiv_register_output(&multi);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'raw_audio2' for 'multi' not found.  kiv_register_output "
					    "failed."));
	multi.raw_audio2 = raw_audio2;
	kiv_register_output(&multi);
	EXPECT_TRUE(source_listed(kiv_enum_output_types, "multi"));
	kiv_register_output(&multi);
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_register_output: Output id 'multi' already exists!  Duplicate "
					      "library?"));

	struct kiv_output_info service_a = output("service_a", KIV_OUTPUT_ENCODED | KIV_OUTPUT_SERVICE);
	service_a.encoded_packet = encoded_packet;
	kiv_register_output(&service_a);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'protocols' for 'service_a' not found.  "
					    "kiv_register_output failed."));
	service_a.protocols = "RTMP;;RTMPS";
	kiv_register_output(&service_a);
	struct kiv_output_info service_b = service_a;
	service_b.id = "service_b";
	service_b.protocols = "RTMPS;RTMP";
	kiv_register_output(&service_b);

	char *protocol = nullptr;
	std::vector<std::string> protocols;
	for (size_t i = 0; kiv_enum_output_protocols(i, &protocol); i++)
		protocols.push_back(protocol);
	EXPECT_EQ(protocols, (std::vector<std::string>{"RTMP", "RTMPS"}));
	EXPECT_TRUE(kiv_is_output_protocol_registered("RTMPS"));
	EXPECT_FALSE(kiv_is_output_protocol_registered("rtmps"));

	unsigned char bigger[sizeof(struct kiv_output_info) + 8] = {};
	memcpy(bigger, &encoded, sizeof(encoded));
	((struct kiv_output_info *)bigger)->id = "bigger_output";
	kiv_register_output_s((const struct kiv_output_info *)bigger, sizeof(bigger));
	EXPECT_TRUE(log.contains(LOG_ERROR, "Tried to register kiv_output_info with size 200 which is more than "
					    "libkiv currently supports (192)"));
	EXPECT_FALSE(source_listed(kiv_enum_output_types, "bigger_output"));
}

bool encode(void *, struct encoder_frame *, struct encoder_packet *, bool *)
{
	return false;
}
bool encode_texture2(void *, struct encoder_texture *, int64_t, uint64_t, uint64_t *, struct encoder_packet *, bool *)
{
	return false;
}
size_t frame_size(void *)
{
	return 1024;
}
const char *get_protocol(void *)
{
	return "RTMP";
}

TEST_F(EngineTest, EncoderAndServiceChecks)
{
	struct kiv_encoder_info audio = {};
	audio.id = "audio_enc";
	audio.type = KIV_ENCODER_AUDIO;
	audio.codec = "aac";
	audio.get_name = get_name;
	audio.create = (void *(*)(kiv_data_t *, kiv_encoder_t *))create;
	audio.destroy = destroy;
	audio.encode = encode;
	kiv_register_encoder(&audio);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'get_frame_size' for 'audio_enc' not found.  "
					    "kiv_register_encoder failed."));
	audio.get_frame_size = frame_size;
	kiv_register_encoder(&audio);
	EXPECT_TRUE(source_listed(kiv_enum_encoder_types, "audio_enc"));

	struct kiv_encoder_info texture = audio;
	texture.id = "texture_enc";
	texture.type = KIV_ENCODER_VIDEO;
	texture.encode = nullptr;
	texture.caps = KIV_ENCODER_CAP_PASS_TEXTURE;
	kiv_register_encoder(&texture);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Neither 'encode_texture' nor 'encode_texture2' for 'texture_enc' found.  "
					    "kiv_register_encoder failed."));
	texture.caps |= KIV_ENCODER_CAP_SCALING;
	texture.encode_texture2 = encode_texture2;
	kiv_register_encoder(&texture);
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_register_encoder: Texture encoders cannot self-scale. Encoder id "
					      "'texture_enc' not registered."));
	texture.caps = KIV_ENCODER_CAP_PASS_TEXTURE;
	kiv_register_encoder(&texture);
	EXPECT_TRUE(source_listed(kiv_enum_encoder_types, "texture_enc"));

	struct kiv_service_info service = {};
	service.id = "svc";
	service.get_name = get_name;
	service.create = (void *(*)(kiv_data_t *, kiv_service_t *))create;
	service.destroy = destroy;
	kiv_register_service(&service);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Required value 'get_protocol' for 'svc' not found.  kiv_register_service "
					    "failed."));
	service.get_protocol = get_protocol;
	kiv_register_service(&service);
	kiv_register_service(&service);
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_register_service: Service id 'svc' already exists!  Duplicate "
					      "library?"));
	EXPECT_TRUE(source_listed(kiv_enum_service_types, "svc"));
}

TEST(KivTypes, TypeDataOfRegisteredTypesIsFreedAtShutdown)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	struct kiv_source_info info = source("with_type_data", KIV_SOURCE_TYPE_INPUT, 0x2);
	info.type_data = &the_type_data;
	info.free_type_data = free_type_data;
	type_data_frees = 0;
	kiv_register_source(&info);
	EXPECT_EQ(type_data_frees, 0);
	kiv_shutdown();
	EXPECT_EQ(type_data_frees, 1);
}

} // namespace
