// Speaker layouts, channel masks and the process-loopback stream format.

#include <gtest/gtest.h>

#include "wasapi-process.h"
#include "wasapi-source.h"

// Known masks give their named layout; the last three rows expect the plain channel count instead.
// The layout is held as an int because counts such as 7 and 10 also come through, to be turned
// away by later checks.
TEST(AudioCaptureFormat, ChannelMaskDecidesTheLayout)
{
	struct Case {
		DWORD mask;
		WORD channels;
		int layout;
	} cases[] = {
		{0x0B, 3, SPEAKERS_2POINT1},  {0x107, 4, SPEAKERS_4POINT0}, {0x10F, 5, SPEAKERS_4POINT1},
		{0x60F, 6, SPEAKERS_5POINT1}, {0x63F, 8, SPEAKERS_7POINT1}, {0x3, 2, SPEAKERS_STEREO},
		{0x4, 1, SPEAKERS_MONO},      {0x3F, 6, 6},                 {0, 7, 7},
		{0, 10, 10},
	};
	for (const Case &c : cases)
		EXPECT_EQ((int)ConvertSpeakerLayout(c.mask, c.channels), c.layout) << "mask " << c.mask;
}

TEST(AudioCaptureFormat, OnlyTheEngineLayoutsAreRepresentable)
{
	for (int channels = 0; channels <= 12; channels++) {
		// Within 0 to 12 this leaves 0, 7 and 9 to 12 as refused: 7 is a gap inside the range, not
		// its end.
		bool expected = (channels >= 1 && channels <= 6) || channels == 8;
		EXPECT_EQ(IsRepresentableLayout(channels), expected) << channels << " channels";
	}
}

// Each mask has as many bits set as there are speakers, for example 0x10F has five. The rate is
// 44100 so that a format fixed at 48000 would be noticed.
TEST(AudioCaptureFormat, ProcessStreamFormatFollowsTheEngine)
{
	struct Case {
		int speakers;
		DWORD mask;
	} cases[] = {{1, 0x1}, {2, 0x3}, {3, 0xB}, {4, 0x107}, {5, 0x10F}, {6, 0x60F}, {8, 0x63F}};
	for (const Case &c : cases) {
		WAVEFORMATEXTENSIBLE format;
		kiv_audio_info info = {44100, (enum kiv_speaker_layout)c.speakers};
		ASSERT_TRUE(BuildProcessCaptureFormat(info, format));
		EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
		// The size of the part that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX, 40 - 18 bytes.
		EXPECT_EQ(format.Format.cbSize, 22);
		EXPECT_EQ(format.Format.nChannels, c.speakers);
		EXPECT_EQ(format.Format.nSamplesPerSec, 44100u);
		EXPECT_EQ(format.Format.wBitsPerSample, 32);
		EXPECT_EQ(format.Samples.wValidBitsPerSample, 32);
		// Four bytes per float sample: six speakers make a 24-byte frame and 24 * 44100 = 1058400
		// bytes per second.
		EXPECT_EQ(format.Format.nBlockAlign, c.speakers * 4);
		EXPECT_EQ(format.Format.nAvgBytesPerSec, (DWORD)c.speakers * 4 * 44100);
		EXPECT_EQ(format.dwChannelMask, c.mask);
		EXPECT_TRUE(IsEqualGUID(format.SubFormat, AUDCAP_SUBTYPE_IEEE_FLOAT));
	}
}

TEST(AudioCaptureFormat, UnrepresentableEngineLayoutIsRefused)
{
	for (int speakers : {0, 7, 9}) {
		WAVEFORMATEXTENSIBLE format;
		kiv_audio_info info = {48000, (enum kiv_speaker_layout)speakers};
		EXPECT_FALSE(BuildProcessCaptureFormat(info, format)) << speakers;
	}
}

// Major is compared first, then minor, then build: 6.3 fails despite build 99999, while 10.1 and
// 11.0 pass with build 0.
TEST(AudioCaptureFormat, ProcessTypeFromWindows10Build19041)
{
	struct Case {
		int major, minor, build;
		bool supported;
	} cases[] = {{10, 0, 19040, false}, {10, 0, 19041, true}, {10, 0, 18362, false},
		     {6, 3, 99999, false},  {10, 1, 0, true},       {11, 0, 0, true}};
	for (const Case &c : cases) {
		win_version_info ver = {c.major, c.minor, c.build, 0};
		EXPECT_EQ(ProcessCaptureSupported(ver), c.supported) << c.major << "." << c.minor << "." << c.build;
	}
}

// The division rounds down: one frame at 48000 Hz is 20833.33 ns and gives 20833. The large case
// multiplies to 4.8e22, past the 64-bit limit of about 1.8e19, although its result of 1e18 fits. A
// rate of zero gives 0 instead of dividing.
TEST(AudioCaptureFormat, FramesToNanosecondsIsExact)
{
	EXPECT_EQ(FramesToNs(480, 48000), 10000000u);
	EXPECT_EQ(FramesToNs(441, 44100), 10000000u);
	EXPECT_EQ(FramesToNs(1, 48000), 20833u);
	/* A product beyond 64 bits still converts. */
	EXPECT_EQ(FramesToNs(48000ULL * 1000000000ULL, 48000), 1000000000ULL * 1000000000ULL);
	EXPECT_EQ(FramesToNs(10, 0), 0u);
}

// Refusal does not depend on the mask alone: 0x13F names seven speakers for seven channels, yet
// seven has no engine layout. Mono float with mask 0 is accepted from its channel count. The PCM
// row has a valid stereo layout, so its sample format is what gets it refused.
TEST(AudioCaptureFormat, MixFormatsWithoutAnEngineLayoutAreRefusedAtSetUp)
{
	struct Case {
		WORD channels;
		DWORD mask;
		WORD tag;
		WORD bits;
		const char *refusal;
		int layout;
	} cases[] = {
		{2, 0x3, WAVE_FORMAT_EXTENSIBLE, 32, nullptr, 2},
		{6, 0x60F, WAVE_FORMAT_EXTENSIBLE, 32, nullptr, 6},
		{8, 0x63F, WAVE_FORMAT_EXTENSIBLE, 32, nullptr, 8},
		{1, 0, WAVE_FORMAT_IEEE_FLOAT, 32, nullptr, 1},
		{7, 0x13F, WAVE_FORMAT_EXTENSIBLE, 32, "Unsupported channel count", 0},
		{10, 0x3FF, WAVE_FORMAT_EXTENSIBLE, 32, "Unsupported channel count", 0},
		{16, 0, WAVE_FORMAT_IEEE_FLOAT, 32, "Unsupported channel count", 0},
		/* A mask that names another count than the stream carries. */
		{6, 0x63F, WAVE_FORMAT_EXTENSIBLE, 32, "Unsupported channel count", 0},
		{2, 0x3, WAVE_FORMAT_PCM, 16, "Unsupported sample format", 0},
	};
	for (const Case &c : cases) {
		WAVEFORMATEXTENSIBLE format = {};
		format.Format.wFormatTag = c.tag;
		format.Format.nChannels = c.channels;
		format.Format.nSamplesPerSec = 48000;
		format.Format.wBitsPerSample = c.bits;
		format.Format.nBlockAlign = (WORD)(c.channels * c.bits / 8);
		// Plain formats declare no extension, although the mask and subformat below are filled in
		// for them too.
		format.Format.cbSize = c.tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
		format.dwChannelMask = c.mask;
		format.SubFormat = AUDCAP_SUBTYPE_IEEE_FLOAT;

		// Starts as unknown so that an accepted format passes only if CheckStreamFormat wrote the
		// layout. For refused formats the layout is not compared.
		enum kiv_speaker_layout layout = SPEAKERS_UNKNOWN;
		const char *refusal = CheckStreamFormat(&format.Format, &layout);
		if (c.refusal) {
			EXPECT_STREQ(refusal, c.refusal) << c.channels << " channels";
		} else {
			EXPECT_EQ(refusal, nullptr) << c.channels << " channels";
			EXPECT_EQ((int)layout, c.layout);
		}
	}
}
